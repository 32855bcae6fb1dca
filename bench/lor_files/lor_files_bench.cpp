// Sequence and show file readers at scale, each against a reference measured in the same run.
// Generates its inputs in a temporary folder, then:
//  1. a 256 MiB sequence file (mostly elements the record does not name) decoded by our reader and
//     by expat alone (no handlers: the floor for any expat-based reader), taking turns, each in a
//     child process whose CPU time and peak resident memory come from wait4(); our peak must stay
//     under 32 MiB, and the median ratio of the runs is the speed target (0.95x expat alone or
//     better); `xmllint --stream --noout` is shown beside them;
//  2. show files of growing size (nesting depth 4), by the shipped tokenizer and by the reference
//     one that walks each level again; the target is 100 MiB/s at every size.
// The exit status reflects the memory bound; the speed targets are printed as met or NOT met.
// Usage: bench_lor_files [--sequence-mib N] [--runs N] [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <expat.h>

#include "fuzz/lor_files/lss_reader_reference.hpp"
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

const ChildRun& medianRun(const std::vector<ChildRun>& runs) {
    std::vector<const ChildRun*> sorted;
    for (const auto& r : runs) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->cpuSeconds < b->cpuSeconds; });
    return *sorted[sorted.size() / 2];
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
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sequence-mib") == 0 && i + 1 < argc) sequenceMiB = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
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
    // Ours and expat alone take turns, so a burst of load from elsewhere hits both alike; the
    // target is judged on the median of the per-pair ratios.
    std::vector<ChildRun> oursRuns, bareRuns;
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) {
        oursRuns.push_back(runChild({self, "--child-parse", seqPath.string()}, false));
        bareRuns.push_back(runChild({self, "--child-bare-expat", seqPath.string()}, false));
        ratios.push_back(bareRuns.back().cpuSeconds / oursRuns.back().cpuSeconds);
    }
    const ChildRun ref = runChild({"xmllint", "--stream", "--noout", seqPath.string()}, false);
    const ChildRun& ours = medianRun(oursRuns);
    const ChildRun& bare = medianRun(bareRuns);
    std::printf("sequence file %.1f MiB (median cpu of %d runs)\n", mib, runs);
    std::printf("  lt reader       cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                ours.cpuSeconds, mib / ours.cpuSeconds, ours.seconds, ours.peakKiB / 1024.0, ours.status);
    std::printf("  expat alone     cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                bare.cpuSeconds, mib / bare.cpuSeconds, bare.seconds, bare.peakKiB / 1024.0, bare.status);
    if (ref.status == 127) {
        std::printf("  xmllint         not installed (Debian libxml2-utils)\n");
    } else {
        std::printf("  xmllint stream  cpu %7.3f s  %7.1f MiB/s  (wall %7.3f s)  peak RSS %6.1f MiB  status %d\n",
                    ref.cpuSeconds, mib / ref.cpuSeconds, ref.seconds, ref.peakKiB / 1024.0, ref.status);
    }
    bool memOk = true;
    for (const auto& r : oursRuns) memOk = memOk && r.status == 0 && r.peakKiB < 32 * 1024;
    std::printf("  peak RSS under 32 MiB: %s\n", memOk ? "PASS" : "FAIL");
    std::printf("  ratios to expat alone:");
    for (double r : ratios) std::printf(" %.2f", r);
    const double ratio = median(ratios);
    // CPU time, not wall time: the machine is shared, and waiting for a core is not parsing.
    std::printf("\n  speed relative to expat alone (cpu, median): %.2fx (target 0.95x or more: %s)\n", ratio,
                ratio >= 0.95 ? "met" : "NOT met");
    if (ref.status == 0)
        std::printf("  speed relative to xmllint (cpu): %.2fx\n", ref.cpuSeconds / ours.cpuSeconds);
    pass = pass && memOk;

    // 2. Show files of growing size, against the reference tokenizer (a walk per nesting level).
    std::printf("show files (nesting depth 4), target 100 MiB/s or more at every size\n");
    for (size_t mibShow : {8, 16, 32, 64}) {
        const std::string text = makeShow(mibShow * 1048576);
        const double showMib = static_cast<double>(text.size()) / 1048576.0;
        const auto timed = [&](auto parse) {
            const double start = processCpuSeconds();
            const auto show = parse(text, "/bench/large.lss", lumitrove::Logger::discard());
            return std::pair{processCpuSeconds() - start, show.Sequences.size() + show.Groups.size()};
        };
        // One untimed parse first: the first use of fresh heap pages costs a page fault each,
        // which would otherwise land on whichever reader runs first at each size.
        (void)lumitrove::lor::parseLSSContent(text, "/bench/large.lss", lumitrove::Logger::discard());
        const auto [secs, entries] = timed(lumitrove::lor::parseLSSContent);
        const auto [refSecs, refEntries] = timed(lumitrove::lor::reference::parseLSSContent);
        const double rate = showMib / secs;
        const bool met = rate >= 100 && entries == refEntries;
        std::printf("  %5.1f MiB  cpu %7.3f s  %7.1f MiB/s  %zu entries  (reference %7.1f MiB/s, %.1fx)  %s\n",
                    showMib, secs, rate, entries, showMib / refSecs, refSecs / secs, met ? "met" : "NOT met");
    }

    if (!keep) fs::remove_all(dir);
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
