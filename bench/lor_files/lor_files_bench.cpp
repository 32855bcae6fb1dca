// Sequence and show file readers at scale. Generates its inputs in a temporary folder, then:
//  1. a 256 MiB sequence file (mostly elements the record does not name) decoded by our reader and
//     by `xmllint --stream --noout`, each in a child process whose peak resident memory is taken
//     from wait4(); our peak must stay under 32 MiB and our time at or under xmllint's; expat alone
//     (no handlers) shows how much of the time is the library's own;
//  2. show files of growing size (several nesting levels) to show that parsing time is linear.
// The exit status reflects the memory bound; the speed ratio is reported.
// Usage: bench_lor_files [--sequence-mib N] [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <expat.h>

#include "internal/core/lor/loredit_reader.hpp"
#include "internal/core/lor/lss_reader.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ChildRun {
    int status = -1;
    double seconds = 0;     // wall time
    double cpuSeconds = 0;  // user + system time of the child
    long peakKiB = 0;
};

double tvSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Runs argv in a child process; wall time and the child's own peak resident set size.
ChildRun runChild(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            std::freopen("/dev/null", "w", stdout);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ChildRun r;
    struct rusage ru {};
    int status = 0;
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakKiB = ru.ru_maxrss;
    r.cpuSeconds = tvSeconds(ru.ru_utime) + tvSeconds(ru.ru_stime);
    return r;
}

void writeSequence(const fs::path& path, uint64_t targetBytes) {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
           "<sequence saveFileVersion=\"14\" author=\"bench\" musicFilename=\"Song.mp3\" musicTitle=\"Carol\" "
           "totalCentiseconds=\"18250\">\n<channels>\n";
    uint64_t written = 200;
    std::string block;
    for (int c = 0; written < targetBytes; ++c) {
        block.clear();
        block += "<channel name=\"Channel " + std::to_string(c) + "\" color=\"255\" centiseconds=\"18250\" "
                 "deviceType=\"LOR\" unit=\"" + std::to_string(c / 16 + 1) + "\" circuit=\"" +
                 std::to_string(c % 16 + 1) + "\">\n";
        for (int e = 0; e < 40; ++e)
            block += "  <effect type=\"intensity\" startCentisecond=\"" + std::to_string(e * 450) +
                     "\" endCentisecond=\"" + std::to_string(e * 450 + 300) + "\" intensity=\"100\"/>\n";
        block += "</channel>\n";
        out << block;
        written += block.size();
    }
    out << "</channels>\n<TimingGrids><TimingGridFixed name=\"Fixed\" spacing=\"10\"/></TimingGrids>\n</sequence>\n";
}

std::string makeShow(size_t targetBytes) {
    // Outer list, then groups of entries, each entry with nested file and constraint lists.
    std::string s = "(1";
    for (int g = 0; s.size() < targetBytes; ++g) {
        for (int e = 0; e < 50; ++e) {
            const std::string n = std::to_string(g) + "_" + std::to_string(e);
            s += ",(1,1,2,0,Cleanup" + n + ".loredit,(Song" + n + "a.loredit,Song" + n + "b.loredit,Song" + n +
                 "*Oc*C.loredit),T,T,F,(PT0S,PT3M15S,PT6M30S),PT12M)";
        }
        s += ",(4,1,0,0,Group,interactive" + std::to_string(g) + ",(nested,(deeper,(deepest))),T,F,F)";
    }
    return s + ")";
}

int childParse(const char* path) {
    auto seq = lumitrove::lor::parseLOREditFile(path, std::nullopt, lumitrove::Logger::discard());
    if (!seq.ok()) {
        std::fprintf(stderr, "%s\n", seq.error().message().c_str());
        return 1;
    }
    return seq->MusicFilename == "Song.mp3" && seq->TotalCentiseconds == 18250 ? 0 : 2;
}

// The floor for any expat-based reader: expat alone, no handlers, reading straight into its buffer.
int childBareExpat(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    XML_Parser p = XML_ParserCreate(nullptr);
    int status = 0;
    for (;;) {
        void* buf = XML_GetBuffer(p, 1 << 20);
        const size_t n = std::fread(buf, 1, 1 << 20, f);
        if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
            std::fprintf(stderr, "%s\n", XML_ErrorString(XML_GetErrorCode(p)));
            status = 1;
            break;
        }
        if (n == 0) break;
    }
    XML_ParserFree(p);
    std::fclose(f);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child-parse") == 0) return childParse(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--child-bare-expat") == 0) return childBareExpat(argv[2]);
    uint64_t sequenceMiB = 256;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sequence-mib") == 0 && i + 1 < argc) sequenceMiB = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    }
    std::string tmpl = (fs::temp_directory_path() / "lor-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    bool pass = true;

    // 1. Large sequence file.
    const fs::path seqPath = dir / "Large.loredit";
    writeSequence(seqPath, sequenceMiB * 1048576);
    const double mib = static_cast<double>(fs::file_size(seqPath)) / 1048576.0;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Warm the page cache so both readers see the same conditions.
    runChild({"cat", seqPath.string()}, true);
    const ChildRun ours = runChild({self, "--child-parse", seqPath.string()}, false);
    const ChildRun ref = runChild({"xmllint", "--stream", "--noout", seqPath.string()}, false);
    const ChildRun bare = runChild({self, "--child-bare-expat", seqPath.string()}, false);
    std::printf("sequence file %.1f MiB\n", mib);
    std::printf("  lt reader       cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                ours.cpuSeconds, mib / ours.cpuSeconds, ours.seconds, ours.peakKiB / 1024.0, ours.status);
    if (ref.status == 127) {
        std::printf("  xmllint         not installed (Debian libxml2-utils)\n");
    } else {
        std::printf("  xmllint stream  cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                    ref.cpuSeconds, mib / ref.cpuSeconds, ref.seconds, ref.peakKiB / 1024.0, ref.status);
    }
    std::printf("  expat alone     cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                bare.cpuSeconds, mib / bare.cpuSeconds, bare.seconds, bare.peakKiB / 1024.0, bare.status);
    const bool memOk = ours.status == 0 && ours.peakKiB < 32 * 1024;
    std::printf("  peak RSS under 32 MiB: %s\n", memOk ? "PASS" : "FAIL");
    if (ref.status == 0) {
        // CPU time, not wall time: the machine is shared, and waiting for a core is not parsing.
        const double ratio = ref.cpuSeconds / ours.cpuSeconds;
        std::printf("  speed relative to xmllint (cpu): %.2fx (target 1.00x or more: %s)\n", ratio,
                    ratio >= 1.0 ? "met" : "NOT MET");
        std::printf("  expat alone relative to xmllint: %.2fx; our reader relative to expat alone: %.2fx\n",
                    ref.cpuSeconds / bare.cpuSeconds, bare.cpuSeconds / ours.cpuSeconds);
    }
    pass = pass && memOk;

    // 2. Show files of growing size.
    std::printf("show files (nesting depth 4)\n");
    for (size_t mibShow : {8, 16, 32, 64}) {
        const std::string text = makeShow(mibShow * 1048576);
        const double start = processCpuSeconds();
        const auto show = lumitrove::lor::parseLSSContent(text, "/bench/large.lss", lumitrove::Logger::discard());
        const double secs = processCpuSeconds() - start;
        const double rate = static_cast<double>(text.size()) / 1048576.0 / secs;
        std::printf("  %5.1f MiB  cpu %7.3f s  %7.1f MiB/s  %zu sequences  %zu groups\n",
                    static_cast<double>(text.size()) / 1048576.0, secs, rate, show.Sequences.size(), show.Groups.size());
    }

    if (!keep) fs::remove_all(dir);
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
