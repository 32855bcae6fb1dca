// lumitrove-lor-sim: stands in for the LOR show player on this machine. It writes a sample LOR
// installation, serves the player-status API on loopback and plays a show as ArtTimeCode.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/platform/utf8_path.hpp"
#include "tools/lumitrove-lor-sim/sample_install.hpp"
#include "tools/lumitrove-lor-sim/show_player.hpp"
#include "tools/lumitrove-lor-sim/status_server.hpp"

namespace asio = boost::asio;
using namespace lumitrove;
using namespace lumitrove::lorsim;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kMainHelp = R"(usage: lumitrove-lor-sim <command> [options]

A stand-in for the LOR show player, for demos and tests on one machine.

commands:
  install   write a sample LOR installation (registry stand-in, schedule, show, sequences, audio)
  serve     serve the player-status API (GET /v1/player/status) on loopback
  play      play a show as ArtTimeCode packets to a loopback address, serving the status API

Run "lumitrove-lor-sim <command> --help" for the options of a command.
)";

const char* const kInstallHelp = R"(usage: lumitrove-lor-sim install --root DIR

Writes a sample LOR installation under DIR (created if missing; files of the sample are replaced):
  DIR/registry.ini                         registry stand-in for LUMITROVE_REGISTRY
  DIR/common/ShowScheduleSettings.json     the schedule: show "Christmas"
  DIR/sequences/Christmas.lss              two songs, at PT0S and PT20S on the show's timeline
  DIR/sequences/*.loredit                  one sequence file per song
  DIR/audio/*.wav                          generated tunes, 8 kHz mono 16-bit PCM
Prints every path written and the LUMITROVE_REGISTRY value to use.
)";

const char* const kServeHelp = R"(usage: lumitrove-lor-sim serve [options]

Serves GET /v1/player/status on 127.0.0.1 (and ::1, same port) as a player busy with a show,
until interrupted.
Other paths answer 404.

options:
  --port N           port to listen on (default 8001; 0 picks a free port, printed at start)
  --mode show|live   "show": a scheduled show with "activeShow"; "live": a cue list (default show)
  --show NAME        show of the schedule (default: the first active show)
  --root DIR         read the show from the installation under DIR (default: the built-in sample,
                     with bare file names as cue media paths)
  --idle             report that nothing plays
  --status-code N    answer every status request with HTTP status N (e.g. 401, 404, 500)
)";

const char* const kPlayHelp = R"(usage: lumitrove-lor-sim play --root DIR [options]

Plays the show of the installation under DIR: one ArtTimeCode packet per frame along the show's
timeline, then five 00:00:00:00 packets, and serves the player-status API meanwhile. Prints a line
at each song start and at the end. Only loopback targets are accepted.

options:
  --target HOST:PORT  where the timecode goes (default 127.0.0.1:6454; 127.0.0.0/8 or [::1] only)
  --fps R             frame rate: 24, 25, 29.97 or 30 (default 30)
  --loops N           passes through the show (default 1; 0 plays until interrupted)
  --api-port N        port of the status API (default 8001; 0 picks a free port, printed at start)
  --mode show|live    what the status API reports while playing (default show)
  --show NAME         show of the schedule (default: the first active show)
  --speed X           timeline seconds per wall-clock second (default 1)
  --start SECONDS     timeline position of the first frame (default 0)
faults, played into every pass (a timecode rate other than 1 is --speed):
  --stall AT:SECONDS  at timeline second AT, send nothing for SECONDS, then go on from there
  --jump AT:BY        at timeline second AT, jump BY seconds (negative: back)
  --drop SHARE        leave out this share of the packets, spread evenly (e.g. 0.1)
)";

struct Args {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    bool has(const std::string& k) const { return values.count(k) != 0; }
    bool flag(const std::string& k) const { return std::find(flags.begin(), flags.end(), k) != flags.end(); }
    std::string get(const std::string& k, std::string def = {}) const {
        auto it = values.find(k);
        return it == values.end() ? def : it->second;
    }
};

int usageError(const std::string& message, const char* help) {
    std::cerr << "lumitrove-lor-sim: " << message << "\n\n" << help;
    return kExitUsage;
}

// Parses "--name value", "--name=value" and the known flags; nullopt (after printing) on errors.
std::optional<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& withValue,
                              const std::vector<std::string>& flags, const char* help) {
    Args args;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            args.flags.push_back("--help");
            continue;
        }
        std::string value;
        bool inlineValue = false;
        if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        if (std::find(flags.begin(), flags.end(), a) != flags.end() && !inlineValue) {
            args.flags.push_back(a);
        } else if (std::find(withValue.begin(), withValue.end(), a) != withValue.end()) {
            if (!inlineValue) {
                if (i + 1 >= argc) {
                    usageError("option " + a + " needs a value", help);
                    return std::nullopt;
                }
                value = argv[++i];
            }
            args.values[a.substr(2)] = value;
        } else {
            usageError("unknown argument: " + std::string(argv[i]), help);
            return std::nullopt;
        }
    }
    return args;
}

template <class T>
std::optional<T> number(const std::string& text) {
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint16_t> portValue(const Args& args, const std::string& key, std::uint16_t def) {
    if (!args.has(key)) return def;
    auto v = number<unsigned>(args.get(key));
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<PlayerMode> modeValue(const Args& args) {
    const std::string m = args.get("mode", "show");
    if (m == "show") return PlayerMode::Show;
    if (m == "live") return PlayerMode::Live;
    return std::nullopt;
}

int runInstall(int argc, char** argv) {
    auto args = parseArgs(argc, argv, {"--root"}, {}, kInstallHelp);
    if (!args) return kExitUsage;
    if (args->flag("--help")) return std::cout << kInstallHelp, 0;
    if (args->get("root").empty()) return usageError("install needs --root DIR", kInstallHelp);
    auto written = writeSampleInstallation(platform::pathFromUtf8(args->get("root")));
    if (!written) {
        std::cerr << "lumitrove-lor-sim: install failed: " << written.error().message() << "\n";
        return kExitFailure;
    }
    for (const auto& p : *written) std::cout << "wrote " << platform::pathToUtf8(p) << "\n";
    std::cout << "LUMITROVE_REGISTRY=" << platform::pathToUtf8(written->front()) << std::endl;
    return 0;
}

// Starts the API and prints where it listens, the line scripts wait for.
bool startStatusServer(StatusServer& server, std::uint16_t port, const PlayerState& state) {
    if (auto st = server.start(port)) {
        std::cerr << "lumitrove-lor-sim: " << st->message() << "\n";
        return false;
    }
    std::cout << "player status API on http://127.0.0.1:" << server.port() << kStatusPath << " (mode "
              << (state.mode == PlayerMode::Live ? "live" : "show") << ", show \"" << state.show.name << "\")"
              << std::endl;
    return true;
}

// Reads the options serve and play share (--mode, --show, --root and the API port) into the
// state; returns an exit status when they do not read.
std::optional<int> readPlayerOptions(const Args& args, const std::string& portKey, const char* help,
                                     PlayerState& state, std::uint16_t& port) {
    auto p = portValue(args, portKey, 8001);
    if (!p) return usageError("bad --" + portKey + " " + args.get(portKey), help);
    port = *p;
    auto mode = modeValue(args);
    if (!mode) return usageError("--mode must be show or live", help);
    state.mode = *mode;
    if (!args.has("root")) {
        state.show = builtInTimeline();
        if (args.has("show") && args.get("show") != state.show.name) {
            state.show.name = args.get("show");
            state.show.showFile = platform::pathFromUtf8(state.show.name + ".lss");
        }
        return std::nullopt;
    }
    auto show = loadShowTimeline(platform::pathFromUtf8(args.get("root")), args.get("show"));
    if (!show) {
        std::cerr << "lumitrove-lor-sim: " << show.error().message() << "\n";
        return kExitFailure;
    }
    state.show = std::move(*show);
    return std::nullopt;
}

int runServe(int argc, char** argv) {
    auto args = parseArgs(argc, argv, {"--port", "--mode", "--show", "--root", "--status-code"}, {"--idle"},
                          kServeHelp);
    if (!args) return kExitUsage;
    if (args->flag("--help")) return std::cout << kServeHelp, 0;
    PlayerState state;
    if (args->has("status-code")) {
        auto code = number<unsigned>(args->get("status-code"));
        if (!code || *code < 100 || *code > 599) return usageError("bad --status-code", kServeHelp);
        state.forcedStatus = *code;
    }
    std::uint16_t port = 0;
    if (auto rc = readPlayerOptions(*args, "port", kServeHelp, state, port)) return *rc;
    if (!args->flag("--idle")) {
        state.playing = true;
        state.currentSong = state.show.songs.empty() ? -1 : 0;
    }

    asio::io_context io;
    StatusServer server(io, state);
    if (!startStatusServer(server, port, state)) return kExitFailure;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) io.stop();
    });
    io.run();
    return 0;
}

int runPlay(int argc, char** argv) {
    auto args = parseArgs(argc, argv,
                          {"--root", "--target", "--fps", "--loops", "--api-port", "--mode", "--show", "--speed",
                           "--start", "--stall", "--jump", "--drop"},
                          {}, kPlayHelp);
    if (!args) return kExitUsage;
    if (args->flag("--help")) return std::cout << kPlayHelp, 0;
    if (args->get("root").empty()) return usageError("play needs --root DIR", kPlayHelp);

    // The target is checked first: nothing is opened, read or sent for a refused address.
    auto target = parseLoopbackTarget(args->get("target", "127.0.0.1:6454"));
    if (!target) {
        if (target.error().kind() == "refused") {
            std::cerr << "lumitrove-lor-sim: " << target.error().message() << "\n";
            return kExitUsage;
        }
        return usageError(target.error().message(), kPlayHelp);
    }
    PlayOptions options;
    options.target = *target;
    auto rate = parseFrameRate(args->get("fps", "30"));
    if (!rate) return usageError("--fps must be 24, 25, 29.97 or 30", kPlayHelp);
    options.rate = *rate;
    auto loops = number<int>(args->get("loops", "1"));
    if (!loops || *loops < 0) return usageError("bad --loops " + args->get("loops"), kPlayHelp);
    options.loops = *loops;
    auto speed = number<double>(args->get("speed", "1"));
    if (!speed || !(*speed > 0) || !std::isfinite(*speed) || *speed > 1000)
        return usageError("--speed must be a number above 0 and at most 1000", kPlayHelp);
    options.speed = *speed;
    auto start = number<double>(args->get("start", "0"));
    if (!start || !(*start >= 0) || !std::isfinite(*start))
        return usageError("--start must be a number of seconds, 0 or more", kPlayHelp);
    options.start = *start;
    if (args->has("stall")) {
        options.faults.stall = parseStall(args->get("stall"));
        if (!options.faults.stall) return usageError("--stall must be AT:SECONDS (0 < SECONDS <= 3600)", kPlayHelp);
    }
    if (args->has("jump")) {
        options.faults.jump = parseJump(args->get("jump"));
        if (!options.faults.jump) return usageError("--jump must be AT:BY (BY seconds, not 0)", kPlayHelp);
    }
    if (args->has("drop")) {
        auto share = parseDropShare(args->get("drop"));
        if (!share) return usageError("--drop must be a share from 0 up to 1 (not included)", kPlayHelp);
        options.faults.dropShare = *share;
    }
    PlayerState state;
    std::uint16_t apiPort = 0;
    if (auto rc = readPlayerOptions(*args, "api-port", kPlayHelp, state, apiPort)) return *rc;
    if (options.start > state.show.length())
        return usageError("--start lies beyond the end of the show", kPlayHelp);

    asio::io_context io;
    StatusServer server(io, state);
    if (!startStatusServer(server, apiPort, state)) return kExitFailure;

    ShowPlayer player(io, state, options, std::cout);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) player.requestStop();
    });
    int exitCode = 0;
    asio::co_spawn(io, player.run(), [&](std::exception_ptr e, int code) {
        exitCode = e ? kExitFailure : code;
        server.stop();
        signals.cancel();
        io.stop();
    });
    io.run();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "install") return runInstall(argc, argv);
    if (command == "serve") return runServe(argc, argv);
    if (command == "play") return runPlay(argc, argv);
    if (command == "--help" || command == "-h" || command == "help") return std::cout << kMainHelp, 0;
    if (command.empty()) return usageError("missing command", kMainHelp);
    return usageError("unknown command: " + command, kMainHelp);
}
