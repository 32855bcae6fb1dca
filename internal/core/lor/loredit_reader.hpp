#pragma once
// Reader of LOR sequence files (".loredit", XML). The connector needs only the music file and the
// length; the file is decoded as a stream, so its size does not decide how much memory is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

struct LORPoint {
    std::string X, Y;
};
struct LORShape {
    std::string ShapeName;
    std::vector<LORPoint> Points;
};
struct LORPropClass {
    std::string ID, BulbShape, ChannelGrid, Comment, CustomBulbColor, DeviceType, DimmingCurveName,
        IndividualChannels, LegacySequenceMethod, MaxChannels, Opacity, MasterDimmable, PreviewBulbSize, RgbOrder,
        MasterPropId, SeparateIds, StartLocation, StringType, TraditionalColors, TraditionalType, EffectBulbSize, Tag,
        Name, Parm1;
    LORShape Shape;
};
struct LORPreviewClass {
    std::string ID, BackgroundFile, Brightness, Revision, Name;
    std::vector<LORPropClass> PropClasses;
};
struct LORBeatChannels {
    std::string MaxDisplayedRows;
};
struct LORSeqProp {
    std::string ID, Name, EnablePixelChannels, OverlayMotionRows;
};
struct LORSequenceProps {
    std::vector<LORSeqProp> SeqProps;
};
struct LORTimingGridFixed {
    std::string Name, Spacing;
};
struct LORTimingGrids {
    std::vector<LORTimingGridFixed> TimingGridFixed;
};
struct LORViewMember {
    std::string ID, Category;
};
struct LORPropView {
    std::string Name, Verson, Zoom, ScrollH, ScrollV;
    std::vector<LORViewMember> ViewMembers;
};
struct LORPropViews {
    std::vector<LORPropView> PropViews;
};
// Present in the file but nothing of them is read.
struct LORSubsequences {};
struct LORArchivedProps {};
struct LORRgbAggregates {};
struct LORBeatView {};
struct LORMotionPaks {};
struct LORPictures {};

// The root element "sequence" of a sequence file.
struct LOREditSequence {
    std::string SaveFileVersion, AppVersion, ID;
    int64_t TotalCentiseconds = 0;
    std::string WaveHeight, TimingGridIdx, DragEventsWithTimings, ChaseClearFirst, ChaseSameRowType, ChaseType,
        AudioAnalysisLevel, Author, CreatedAt, MusicArtist, MusicTitle, MusicAlbum, NameAreaWidth, ZoomWidth,
        ZoomHeight, MusicFilename, GridView, StartColor, EndColor;
    std::optional<LORPreviewClass> PreviewClass;
    std::optional<LORBeatChannels> BeatChannels;
    std::optional<LORSubsequences> Subsequences;
    std::optional<LORSequenceProps> SequenceProps;
    std::optional<LORArchivedProps> ArchivedProps;
    std::optional<LORRgbAggregates> RgbAggregates;
    std::optional<LORTimingGrids> TimingGrids;
    std::optional<LORBeatView> BeatView;
    std::optional<LORPropViews> PropViews;
    std::optional<LORMotionPaks> MotionPaks;
    std::optional<LORPictures> Pictures;

    // Full path of the music file: an absolute name as is, a relative one under base; both
    // normalised with the host's rules. Empty when the sequence names no music file.
    std::string getAudioFilePath(std::string_view base) const;
};

constexpr int64_t kDefaultSequenceLimitMB = 500;

// Checks the path and size, then decodes the file as a stream.
Result<LOREditSequence> parseLOREditFile(std::string_view path, std::optional<int64_t> maxSizeMB, const Logger& log);

// Decodes a document held in memory; errors carry the "failed to parse XML" context.
Result<LOREditSequence> parseLOREditContent(std::string_view xml);

}  // namespace lumitrove::lor
