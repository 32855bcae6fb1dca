#include "internal/core/lor/loredit_reader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

// Debian's expat is built with DTD support; the header hides its entity-protection calls otherwise.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include "internal/core/lor/file_io.hpp"
#include "internal/core/lor/html_entities.hpp"
#include "internal/core/lor/path_rules.hpp"
#include "internal/core/lor/text_util.hpp"
#include "internal/platform/std_io.hpp"

namespace lumitrove::lor {

namespace {

template <class T>
using AttrMap = std::initializer_list<std::pair<std::string_view, std::string T::*>>;

template <class T>
void readAttrs(const XML_Char** attrs, T& obj, AttrMap<T> map) {
    for (size_t i = 0; attrs[i]; i += 2) {
        const std::string_view name = attrs[i];
        for (const auto& [n, member] : map) {
            if (n == name) {
                obj.*member = attrs[i + 1];
                break;
            }
        }
    }
}

const AttrMap<LOREditSequence> kSequenceAttrs = {
    {"saveFileVersion", &LOREditSequence::SaveFileVersion},
    {"AppVersion", &LOREditSequence::AppVersion},
    {"id", &LOREditSequence::ID},
    {"WaveHeight", &LOREditSequence::WaveHeight},
    {"TimingGridIdx", &LOREditSequence::TimingGridIdx},
    {"DragEventsWithTimings", &LOREditSequence::DragEventsWithTimings},
    {"ChaseClearFirst", &LOREditSequence::ChaseClearFirst},
    {"ChaseSameRowType", &LOREditSequence::ChaseSameRowType},
    {"ChaseType", &LOREditSequence::ChaseType},
    {"AudioAnalysisLevel", &LOREditSequence::AudioAnalysisLevel},
    {"author", &LOREditSequence::Author},
    {"createdAt", &LOREditSequence::CreatedAt},
    {"musicArtist", &LOREditSequence::MusicArtist},
    {"musicTitle", &LOREditSequence::MusicTitle},
    {"musicAlbum", &LOREditSequence::MusicAlbum},
    {"NameAreaWidth", &LOREditSequence::NameAreaWidth},
    {"ZoomWidth", &LOREditSequence::ZoomWidth},
    {"ZoomHeight", &LOREditSequence::ZoomHeight},
    {"musicFilename", &LOREditSequence::MusicFilename},
    {"GridView", &LOREditSequence::GridView},
    {"StartColor", &LOREditSequence::StartColor},
    {"EndColor", &LOREditSequence::EndColor},
};

const AttrMap<LORPreviewClass> kPreviewAttrs = {
    {"id", &LORPreviewClass::ID},
    {"BackgroundFile", &LORPreviewClass::BackgroundFile},
    {"Brightness", &LORPreviewClass::Brightness},
    {"Revision", &LORPreviewClass::Revision},
    {"Name", &LORPreviewClass::Name},
};

const AttrMap<LORPropClass> kPropClassAttrs = {
    {"id", &LORPropClass::ID},
    {"BulbShape", &LORPropClass::BulbShape},
    {"ChannelGrid", &LORPropClass::ChannelGrid},
    {"Comment", &LORPropClass::Comment},
    {"CustomBulbColor", &LORPropClass::CustomBulbColor},
    {"DeviceType", &LORPropClass::DeviceType},
    {"DimmingCurveName", &LORPropClass::DimmingCurveName},
    {"IndividualChannels", &LORPropClass::IndividualChannels},
    {"LegacySequenceMethod", &LORPropClass::LegacySequenceMethod},
    {"MaxChannels", &LORPropClass::MaxChannels},
    {"Opacity", &LORPropClass::Opacity},
    {"MasterDimmable", &LORPropClass::MasterDimmable},
    {"PreviewBulbSize", &LORPropClass::PreviewBulbSize},
    {"RgbOrder", &LORPropClass::RgbOrder},
    {"MasterPropId", &LORPropClass::MasterPropId},
    {"SeparateIds", &LORPropClass::SeparateIds},
    {"StartLocation", &LORPropClass::StartLocation},
    {"StringType", &LORPropClass::StringType},
    {"TraditionalColors", &LORPropClass::TraditionalColors},
    {"TraditionalType", &LORPropClass::TraditionalType},
    {"EffectBulbSize", &LORPropClass::EffectBulbSize},
    {"Tag", &LORPropClass::Tag},
    {"Name", &LORPropClass::Name},
    {"Parm1", &LORPropClass::Parm1},
};

enum class Node : uint8_t {
    Root, PreviewClass, PropClass, Shape, Point, BeatChannels, SequenceProps, SeqProp, TimingGrids,
    TimingGridFixed, PropViews, PropView, ViewMember, Ignored
};

// Collects the root element's record while expat streams through the document. Elements the
// record does not name are only counted, never stored.
class SequenceDecoder {
public:
    SequenceDecoder() : parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) return;
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &SequenceDecoder::onStart, &SequenceDecoder::onEnd);
        XML_SetEntityDeclHandler(parser_, &SequenceDecoder::onEntityDecl);
        XML_SetExternalEntityRefHandler(parser_, &SequenceDecoder::onExternalEntity);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_ALWAYS);
        // Entity expansion is bounded even though documents may not declare entities of their own.
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, 20.0f);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, 1u << 20);
    }
    ~SequenceDecoder() {
        if (parser_) XML_ParserFree(parser_);
    }
    SequenceDecoder(const SequenceDecoder&) = delete;
    SequenceDecoder& operator=(const SequenceDecoder&) = delete;

    // Feeds one chunk; returns false when decoding has ended (done or failed).
    bool feed(const char* data, size_t len, bool final) {
        if (!parser_) {
            error_ = "out of memory";
            return false;
        }
        if (first_) {
            first_ = false;
            if (!begin(data, len)) return false;
        }
        return parsed(XML_Parse(parser_, data, static_cast<int>(len), final ? XML_TRUE : XML_FALSE), final);
    }

    // Expat's own buffer for the next chunk, so that a file is read straight into it rather than
    // copied there; nullptr when there is no parser or no memory.
    void* buffer(size_t len) { return parser_ ? XML_GetBuffer(parser_, static_cast<int>(len)) : nullptr; }

    // Parses the chunk read into buffer(); returns false when decoding has ended (done or failed).
    bool feedBuffer(size_t len, bool final) {
        return parsed(XML_ParseBuffer(parser_, static_cast<int>(len), final ? XML_TRUE : XML_FALSE), final);
    }

    Result<LOREditSequence> result() {
        if (rootDone_ && error_.empty()) return std::move(seq_);
        return Error(error_.empty() ? "unexpected end of document" : error_).wrap("failed to parse XML");
    }

private:
    bool parsed(XML_Status st, bool final) {
        if (rootDone_) return false;
        if (st == XML_STATUS_ERROR) {
            syntaxError();
            return false;
        }
        if (final && error_.empty()) error_ = "unexpected end of document";
        return !final;
    }

    // Makes the HTML entities known before the document's own content is parsed. A document
    // without a DOCTYPE gets them as an internal subset inserted after its XML declaration (on
    // one line, so line numbers stay right), which keeps undefined entities an error. A document
    // with a DOCTYPE of its own gets them as a foreign DTD instead.
    bool begin(const char*& data, size_t& len) {
        const std::string_view v(data, len);
        size_t declEnd = v.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        if (v.substr(declEnd, 5) == "<?xml") {
            const size_t e = v.find("?>", declEnd);
            if (e != std::string_view::npos && e < 1024) declEnd = e + 2;
        }
        if (v.find("<!DOCTYPE") != std::string_view::npos) {
            XML_UseForeignDTD(parser_, XML_TRUE);
            if (auto decl = relaxedDeclaration(v)) return parsePrefix(*decl, data, len, decl->size());
            return true;
        }
        if (!parsePrefix(v.substr(0, declEnd), data, len, declEnd)) return false;
        static const std::string subset = [] {
            std::string s = "<!DOCTYPE sequence [";
            for (char c : htmlEntitiesDTD()) s += c == '\n' ? ' ' : c;
            return s + "]>";
        }();
        loadingEntities_ = true;
        const auto st = XML_Parse(parser_, subset.data(), static_cast<int>(subset.size()), XML_FALSE);
        loadingEntities_ = false;
        if (st == XML_STATUS_ERROR) {
            syntaxError();
            return false;
        }
        return true;
    }

    // Parses replacement text for the first `consumed` bytes of the chunk.
    bool parsePrefix(std::string_view text, const char*& data, size_t& len, size_t consumed) {
        if (!text.empty() &&
            XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_FALSE) == XML_STATUS_ERROR) {
            syntaxError();
            return false;
        }
        data += consumed;
        len -= consumed;
        return true;
    }

    // A document that calls itself standalone may not use entities declared outside it, which
    // would rule out the HTML entities; the declaration is rewritten to standalone="no" (same
    // length, so positions in error messages stay right).
    static std::optional<std::string> relaxedDeclaration(std::string_view v) {
        const size_t start = v.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        if (v.substr(start, 5) != "<?xml") return std::nullopt;
        const size_t end = v.find("?>", start);
        if (end == std::string_view::npos || end > 1024) return std::nullopt;
        std::string decl(v.substr(0, end));
        const size_t p = decl.find("standalone");
        if (p == std::string::npos) return std::nullopt;
        size_t q = p + 10;
        while (q < decl.size() && (decl[q] == ' ' || decl[q] == '\t' || decl[q] == '\r' || decl[q] == '\n')) ++q;
        if (q >= decl.size() || decl[q] != '=') return std::nullopt;
        ++q;
        while (q < decl.size() && (decl[q] == ' ' || decl[q] == '\t' || decl[q] == '\r' || decl[q] == '\n')) ++q;
        if (q + 4 >= decl.size()) return std::nullopt;
        const char quote = decl[q];
        if ((quote != '"' && quote != '\'') || decl.compare(q + 1, 3, "yes") != 0 || decl[q + 4] != quote)
            return std::nullopt;
        decl.replace(q + 1, 4, std::string("no") + quote + " ");
        return decl;
    }

    void syntaxError() {
        if (error_.empty())
            error_ = "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                     XML_ErrorString(XML_GetErrorCode(parser_));
    }

    void fail(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        XML_StopParser(parser_, XML_FALSE);
    }

    static void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<SequenceDecoder*>(ud);
        // Below an ignored element everything is ignored and only the depth is kept; nearly every
        // element of a large file is there, so this path looks at nothing else (not even the name).
        if (!self->stack_.empty() && self->stack_.back() == Node::Ignored) {
            ++self->ignoredDepth_;
            return;
        }
        self->start(name, attrs);
    }
    static void onEnd(void* ud, const XML_Char*) { static_cast<SequenceDecoder*>(ud)->end(); }

    static void onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<SequenceDecoder*>(ud);
        if (!self->loadingEntities_) self->fail(std::string("entity declarations are not allowed: ") + name);
    }

    // Only the external DTD subset (no context) is answered, always with the HTML entity
    // declarations; nothing named by the document is ever fetched.
    static int onExternalEntity(XML_Parser parser, const XML_Char* context, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
        auto* self = static_cast<SequenceDecoder*>(XML_GetUserData(parser));
        if (context != nullptr) return XML_STATUS_ERROR;
        XML_Parser sub = XML_ExternalEntityParserCreate(parser, context, nullptr);
        if (!sub) return XML_STATUS_ERROR;
        const std::string& dtd = htmlEntitiesDTD();
        self->loadingEntities_ = true;
        const auto st = XML_Parse(sub, dtd.data(), static_cast<int>(dtd.size()), XML_TRUE);
        self->loadingEntities_ = false;
        XML_ParserFree(sub);
        return st == XML_STATUS_ERROR ? XML_STATUS_ERROR : XML_STATUS_OK;
    }

    void start(std::string_view name, const XML_Char** attrs) {
        if (stack_.empty()) {
            if (name != "sequence") return fail("root element is <" + std::string(name) + ">, not <sequence>");
            readAttrs(attrs, seq_, kSequenceAttrs);
            for (size_t i = 0; attrs[i]; i += 2) {
                if (std::strcmp(attrs[i], "totalCentiseconds") != 0) continue;
                const auto text = trimChars(attrs[i + 1], " \t\r\n");
                if (text.empty()) {
                    seq_.TotalCentiseconds = 0;
                } else if (auto v = parseInt64(text)) {
                    seq_.TotalCentiseconds = *v;
                } else {
                    return fail("invalid totalCentiseconds value \"" + std::string(attrs[i + 1]) + "\"");
                }
            }
            stack_.push_back(Node::Root);
            return;
        }
        const Node parent = stack_.back();
        Node node = Node::Ignored;
        switch (parent) {
            case Node::Root:
                node = rootChild(name, attrs);
                break;
            case Node::PreviewClass:
                if (name == "PropClass") {
                    node = Node::PropClass;
                    auto& pc = seq_.PreviewClass->PropClasses.emplace_back();
                    readAttrs(attrs, pc, kPropClassAttrs);
                }
                break;
            case Node::PropClass:
                if (name == "shape") {
                    node = Node::Shape;
                    auto& shape = seq_.PreviewClass->PropClasses.back().Shape;
                    shape = LORShape{};
                    readAttrs(attrs, shape, {{"ShapeName", &LORShape::ShapeName}});
                }
                break;
            case Node::Shape:
                if (name == "point") {
                    node = Node::Point;
                    auto& pt = seq_.PreviewClass->PropClasses.back().Shape.Points.emplace_back();
                    readAttrs(attrs, pt, {{"x", &LORPoint::X}, {"y", &LORPoint::Y}});
                }
                break;
            case Node::SequenceProps:
                if (name == "SeqProp") {
                    node = Node::SeqProp;
                    auto& sp = seq_.SequenceProps->SeqProps.emplace_back();
                    readAttrs(attrs, sp,
                              {{"id", &LORSeqProp::ID},
                               {"name", &LORSeqProp::Name},
                               {"EnablePixelChannels", &LORSeqProp::EnablePixelChannels},
                               {"OverlayMotionRows", &LORSeqProp::OverlayMotionRows}});
                }
                break;
            case Node::TimingGrids:
                if (name == "TimingGridFixed") {
                    node = Node::TimingGridFixed;
                    auto& tg = seq_.TimingGrids->TimingGridFixed.emplace_back();
                    readAttrs(attrs, tg, {{"name", &LORTimingGridFixed::Name}, {"spacing", &LORTimingGridFixed::Spacing}});
                }
                break;
            case Node::PropViews:
                if (name == "PropView") {
                    node = Node::PropView;
                    auto& pv = seq_.PropViews->PropViews.emplace_back();
                    readAttrs(attrs, pv,
                              {{"name", &LORPropView::Name},
                               {"verson", &LORPropView::Verson},
                               {"zoom", &LORPropView::Zoom},
                               {"scrollh", &LORPropView::ScrollH},
                               {"scrollv", &LORPropView::ScrollV}});
                }
                break;
            case Node::PropView:
                if (name == "ViewMember") {
                    node = Node::ViewMember;
                    auto& vm = seq_.PropViews->PropViews.back().ViewMembers.emplace_back();
                    readAttrs(attrs, vm, {{"id", &LORViewMember::ID}, {"category", &LORViewMember::Category}});
                }
                break;
            default:
                break;
        }
        stack_.push_back(node);
    }

    Node rootChild(std::string_view name, const XML_Char** attrs) {
        if (name == "PreviewClass") {
            seq_.PreviewClass.emplace();
            readAttrs(attrs, *seq_.PreviewClass, kPreviewAttrs);
            return Node::PreviewClass;
        }
        if (name == "BeatChannels") {
            seq_.BeatChannels.emplace();
            readAttrs(attrs, *seq_.BeatChannels, {{"MaxDisplayedRows", &LORBeatChannels::MaxDisplayedRows}});
            return Node::BeatChannels;
        }
        if (name == "SequenceProps") return seq_.SequenceProps.emplace(), Node::SequenceProps;
        if (name == "TimingGrids") return seq_.TimingGrids.emplace(), Node::TimingGrids;
        if (name == "PropViews") return seq_.PropViews.emplace(), Node::PropViews;
        if (name == "Subsequences") seq_.Subsequences.emplace();
        else if (name == "ArchivedProps") seq_.ArchivedProps.emplace();
        else if (name == "RgbAggregates") seq_.RgbAggregates.emplace();
        else if (name == "BeatView") seq_.BeatView.emplace();
        else if (name == "MotionPaks") seq_.MotionPaks.emplace();
        else if (name == "pictures") seq_.Pictures.emplace();
        return Node::Ignored;
    }

    void end() {
        if (ignoredDepth_ > 0) {
            --ignoredDepth_;
            return;
        }
        if (stack_.empty()) return;
        stack_.pop_back();
        if (stack_.empty()) {
            // The root has ended: nothing after it is looked at.
            rootDone_ = true;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    XML_Parser parser_;
    LOREditSequence seq_;
    std::vector<Node> stack_;
    uint64_t ignoredDepth_ = 0;
    bool rootDone_ = false;
    bool first_ = true;
    bool loadingEntities_ = false;
    std::string error_;
};

}  // namespace

std::string LOREditSequence::getAudioFilePath(std::string_view base) const {
    if (MusicFilename.empty()) return "";
    if (isAbsolutePath(MusicFilename)) return normalizePath(MusicFilename);
    return normalizePath(joinPath(base, MusicFilename));
}

Result<LOREditSequence> parseLOREditContent(std::string_view xml) {
    SequenceDecoder dec;
    constexpr size_t kChunk = 1 << 20;
    size_t off = 0;
    for (;;) {
        const size_t n = std::min(kChunk, xml.size() - off);
        const bool final = off + n == xml.size();
        if (!dec.feed(xml.data() + off, n, final)) break;
        off += n;
    }
    return dec.result();
}

Result<LOREditSequence> parseLOREditFile(std::string_view path, std::optional<int64_t> maxSizeMB, const Logger& log) {
    if (auto err = validateFilePath(path)) return err->wrap("invalid file path");
    auto size = statFileSize(path);
    if (!size) return size.error().wrap("failed to stat file");
    int64_t limitMB = 0;
    const int64_t limit = sizeLimitBytes(maxSizeMB, kDefaultSequenceLimitMB, &limitMB);
    if (*size > limit)
        return Error("file too large: " + std::to_string(*size) + " bytes (max " + std::to_string(limitMB) + "MB)");

    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openForBinaryRead(path), &std::fclose);
    if (!f) return errnoError(errno, "open", path).wrap("failed to open file");

    // The first chunk goes through a buffer of ours, since the decoder may rewrite its start; the
    // rest is read straight into expat's buffer.
    SequenceDecoder dec;
    constexpr size_t kChunk = 1 << 16;
    std::vector<char> first(kChunk);
    for (char* buf = first.data();;) {
        const size_t n = std::fread(buf, 1, kChunk, f.get());
        if (n < kChunk && std::ferror(f.get()))
            return errnoError(errno ? errno : EIO, "read", path).wrap("failed to parse XML");
        const bool final = n < kChunk;
        if (!(buf == first.data() ? dec.feed(buf, n, final) : dec.feedBuffer(n, final))) break;
        buf = static_cast<char*>(dec.buffer(kChunk));
        if (!buf) return Error("out of memory").wrap("failed to parse XML");
    }
    auto seq = dec.result();
    if (!seq) return seq;
    log.debug("Parsed LOREdit sequence", "file", path, "musicFilename", seq->MusicFilename, "totalCentiseconds",
              seq->TotalCentiseconds, "musicTitle", seq->MusicTitle, "musicArtist", seq->MusicArtist);
    return seq;
}

}  // namespace lumitrove::lor
