// Sequence and show file readers at scale, each against a reference measured in the same run.
// Generates its inputs in a temporary folder, then:
//  1. a 256 MiB sequence file (mostly elements the record does not name) decoded by our reader, by
//     expat alone (no handlers: the floor for any expat-based reader) and by `xmllint --stream`,
//     each in a child process whose CPU time and peak resident memory come from wait4(); our peak
//     must stay under 32 MiB; the speed target is 0.95x expat alone or better;
//  2. show files of growing size (nesting depth 4), by the shipped tokenizer and by the reference
//     one that walks each level again; the target is 100 MiB/s at every size, so the slowest size
//     is the figure.
// The machine is shared, so every figure is the least disturbed of several CPU times: one untimed
// run of each reader first (page cache, code and heap pages), then the readers take turns run by
// run, in a rotating order, and each keeps its minimum; the spread beside it shows the disturbance.
// The exit status reflects the memory bound; the speed targets are printed as met or NOT met.
// Usage: bench_lor_files [--sequence-mib N] [--runs N (7 or more)] [--keep]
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
    // Unwritten output would otherwise be copied into the child and written again from there.
    std::fflush(stdout);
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

// The CPU times of one reader over the timed runs: the minimum is its figure (the run least
// disturbed by the rest of the machine), the median and maximum show how much the others were.
struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::string spreadText(const Spread& s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "min %.3f s, median %.3f s, max %.3f s (+%.0f %%)", s.min, s.median, s.max,
                  s.min > 0 ? (s.max / s.min - 1) * 100 : 0.0);
    return buf;
}

std::string loadAverage() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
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
    int runs = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sequence-mib") == 0 && i + 1 < argc) sequenceMiB = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(7, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    }
    std::string tmpl = (fs::temp_directory_path() / "lor-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    bool pass = true;

    std::printf("load average at start: %s\n", loadAverage().c_str());

    // 1. Large sequence file.
    const fs::path seqPath = dir / "Large.loredit";
    writeSequence(seqPath, sequenceMiB * 1048576);
    const double mib = static_cast<double>(fs::file_size(seqPath)) / 1048576.0;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Reader {
        const char* label;
        std::vector<std::string> args;
        std::vector<ChildRun> runs;
    };
    std::vector<Reader> readers = {
        {"lt reader", {self, "--child-parse", seqPath.string()}, {}},
        {"expat alone", {self, "--child-bare-expat", seqPath.string()}, {}},
        {"xmllint stream", {"xmllint", "--stream", "--noout", seqPath.string()}, {}},
    };
    // The untimed round reads the file into the page cache for every reader alike.
    for (auto& rd : readers) {
        if (runChild(rd.args, true).status == 127) rd.args.clear();  // not installed
    }
    for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < readers.size(); ++k) {
            auto& rd = readers[(k + static_cast<size_t>(r)) % readers.size()];
            if (!rd.args.empty()) rd.runs.push_back(runChild(rd.args, false));
        }
    }
    std::printf("sequence file %.1f MiB, least cpu time of %d runs each\n", mib, runs);
    std::vector<Spread> cpu;
    for (const auto& rd : readers) {
        std::vector<double> secs;
        long peakKiB = 0;
        int status = 0;
        for (const auto& run : rd.runs) {
            secs.push_back(run.cpuSeconds);
            peakKiB = std::max(peakKiB, run.peakKiB);
            if (run.status != 0) status = run.status;
        }
        cpu.push_back(spreadOf(secs));
        if (rd.args.empty()) {
            std::printf("  %-15s not installed (Debian libxml2-utils)\n", rd.label);
            continue;
        }
        std::printf("  %-15s %7.1f MiB/s  cpu %s  peak RSS %6.1f MiB  status %d\n", rd.label,
                    mib / cpu.back().min, spreadText(cpu.back()).c_str(), peakKiB / 1024.0, status);
    }
    bool memOk = true;
    for (const auto& r : readers[0].runs) memOk = memOk && r.status == 0 && r.peakKiB < 32 * 1024;
    std::printf("  peak RSS under 32 MiB: %s\n", memOk ? "PASS" : "FAIL");
    // CPU time, not wall time: waiting for a core is not parsing.
    const double ratio = cpu[1].min / cpu[0].min;
    std::printf("  speed relative to expat alone (least cpu): %.2fx (target 0.95x or more: %s)\n", ratio,
                ratio >= 0.95 ? "met" : "NOT met");
    if (!readers[2].args.empty())
        std::printf("  speed relative to xmllint (least cpu): %.2fx\n", cpu[2].min / cpu[0].min);
    pass = pass && memOk;

    // 2. Show files of growing size, against the reference tokenizer (a walk per nesting level).
    std::printf("show files (nesting depth 4), least cpu time of %d runs each, target 100 MiB/s or more at every "
                "size\n",
                runs);
    using ShowParser = lumitrove::lor::LSSShow (*)(std::string_view, std::string_view, const lumitrove::Logger&);
    const ShowParser parsers[2] = {lumitrove::lor::parseLSSContent, lumitrove::lor::reference::parseLSSContent};
    // Every size takes its turn in every round, so a burst of load that lasts as long as one
    // size's runs cannot spoil all of that size's samples.
    struct Size {
        std::string text;
        double mib = 0;
        size_t entries[2] = {0, 0};
        std::vector<double> secs[2];
    };
    std::vector<Size> sizes;
    for (size_t mibShow : {8, 16, 32, 64}) {
        auto& sz = sizes.emplace_back();
        sz.text = makeShow(mibShow * 1048576);
        sz.mib = static_cast<double>(sz.text.size()) / 1048576.0;
    }
    const auto timed = [&](Size& sz, size_t k) {
        const double start = processCpuSeconds();
        const auto show = parsers[k](sz.text, "/bench/large.lss", lumitrove::Logger::discard());
        const double secs = processCpuSeconds() - start;
        sz.entries[k] = show.Sequences.size() + show.Groups.size();
        return secs;
    };
    // The untimed round: the first use of fresh heap pages costs a page fault each.
    for (auto& sz : sizes) timed(sz, 0), timed(sz, 1);
    for (int r = 0; r < runs; ++r) {
        for (auto& sz : sizes) {
            for (size_t k = 0; k < 2; ++k) {
                const size_t which = (k + static_cast<size_t>(r)) % 2;
                sz.secs[which].push_back(timed(sz, which));
            }
        }
    }
    double slowest = 0;
    bool entriesAgree = true;
    for (const auto& sz : sizes) {
        const Spread ours = spreadOf(sz.secs[0]), ref = spreadOf(sz.secs[1]);
        const double rate = sz.mib / ours.min;
        slowest = slowest == 0 ? rate : std::min(slowest, rate);
        const bool agree = sz.entries[0] == sz.entries[1];
        entriesAgree = entriesAgree && agree;
        std::printf("  %5.1f MiB  %7.1f MiB/s  cpu %s  %zu entries  (reference %7.1f MiB/s, %.1fx)%s\n", sz.mib, rate,
                    spreadText(ours).c_str(), sz.entries[0], sz.mib / ref.min, ref.min / ours.min,
                    agree ? "" : "  entries differ from the reference");
    }
    std::printf("  slowest size: %.1f MiB/s (target 100 MiB/s or more: %s)\n", slowest,
                slowest >= 100 && entriesAgree ? "met" : "NOT met");
    std::printf("load average at end: %s\n", loadAverage().c_str());

    if (!keep) fs::remove_all(dir);
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
