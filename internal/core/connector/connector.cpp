#include "internal/core/connector/connector.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "internal/core/cloud/cloud_link.hpp"
#include "internal/core/connector/update_watch.hpp"
#include "internal/core/health/health.hpp"
#include "internal/core/lor/file_watching.hpp"
#include "internal/core/lor/integration.hpp"
#include "internal/core/lor/registry_value.hpp"
#include "internal/core/lor/timecode_listener.hpp"
#include "internal/core/lor/timecode_math.hpp"
#include "internal/core/fpp/unix_socket_listener.hpp"
#include "internal/core/web/web_server.hpp"
#include "internal/core/xschedule/osc_listener.hpp"
#include "internal/winservice/update_files.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/core/runtime/version.hpp"
#include "internal/platform/file_ops.hpp"
#include "internal/platform/process_memory.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove {

namespace {

cloud::CloudLinkOptions linkOptions(health::Health* health) {
    cloud::CloudLinkOptions o;
    o.health = health;
    return o;
}

}  // namespace

// The cloud link asks the LOR bridge for files and for the catalogue through this.
class Connector::LorMediaSource final : public cloud::MediaSource {
public:
    explicit LorMediaSource(lor::LORIntegration& lor) : lor_(lor) {}
    std::string FindFileByHash(const std::string& hash) override { return lor_.FindFileByHash(hash); }
    void PopulateGlobalMediaCache() override { lor_.PopulateGlobalMediaCache(); }

private:
    lor::LORIntegration& lor_;
};

// The FPP and xSchedule bridges name songs through the media catalogue.
class Connector::CatalogueLookup final : public fpp::MediaLookup {
public:
    explicit CatalogueLookup(cloud::MediaCache& cache) : cache_(cache) {}
    std::string retrieveHash(const std::string& fileName) const override { return cache_.retrieveHash(fileName); }
    std::string getHashFromMediaFileNameIgnoreExten(const std::string& fileName) const override {
        return cache_.getHashFromMediaFileNameIgnoreExten(fileName);
    }

private:
    cloud::MediaCache& cache_;
};

Connector::Connector(LogSystem& logs, Runtime& runtime, Options options)
    : logs_(logs),
      runtime_(runtime),
      log_(logs.logger()),
      settings_(std::move(options.settingsPath), logs.logger()),
      registry_(options.registry ? std::move(options.registry) : platform::systemRegistry()),
      programDir_(std::move(options.programDir)),
      scheduler_(makeAsioScheduler(runtime.executor(), log_, "timer")),
      health_(std::make_unique<health::Health>(SystemClock::instance())),
      cloud_(std::make_unique<cloud::CloudLink>(runtime.executor(), runtime.blocking(), runtime.files().get_executor(),
                                                cloud::settingsTokenSource(settings_), logs.logger(),
                                                SystemClock::instance(), linkOptions(health_.get()))),
      webServerSlot_(std::make_unique<web::WebServerSlot>()) {
    settings_.onLogLevelChanged([this] { logs_.updateLogLevelFromConfig(settings_); });
    settings_.onTokenChanged([this] { cloud_->onTokenChanged(); });
    catalogueLookup_ = std::make_unique<CatalogueLookup>(cloud_->mediaCache());
}

Connector::~Connector() {
    lorStopWaiter_.reset();
    if (cloud_) cloud_->setMediaSource(nullptr);
}

Status Connector::Initialize() {
    log_.info("Core: Initializing...");
    return ok();
}

void Connector::startTask(const char* name, void (Connector::*fn)()) {
    postTask(runtime_.executor(), name, log_, [this, fn] { (this->*fn)(); });
}

void Connector::noteUpdateApplied() {
    // The version that ran last is kept beside the settings: the first start of another one is an
    // update applied (by the service, an installer or by hand), which the page lists.
    const auto file = settings_.path().parent_path() / u8"last-version";
    auto previous = platform::readFileNoFollow(file, 256);
    std::string last = previous ? *previous : std::string();
    while (!last.empty() && std::isspace(static_cast<unsigned char>(last.back()))) last.pop_back();
    if (auto text = health::updateEventText(last, kProductVersion)) {
        health_->event("update", *text);
        log_.info(*text);
    }
    if (last != kProductVersion) {
        if (auto err = platform::writeFileAtomic(file, std::string(kProductVersion) + "\n", 0644))
            log_.warn("Could not note the running version", "error", *err);
    }
}

Status Connector::Start(ContextPtr ctx) {
    ctx_ = ctx;
    log_.info("Core: Starting...");
    settings_.loadInitial();
    logs_.initLogger(settings_, platformName(platform_.load()));
    // Every ERROR line from here on is also one of the page's recent events.
    log_.setHandler(std::make_shared<health::ErrorTap>(log_.handler(), *health_));
    health_->event("start", std::string("Lumitrove Connector ") + std::string(kProductVersion) + " started");
    noteUpdateApplied();
    // The version file is read as it is at the start: one written from here on is an update.
    watchForUpdates();
    setHealthSources();
    log_.info("Lumitrove Connector starting...", "Version", kProductVersion);
    log_.info(std::string("Running on ") + platform::hostOSName() + " platform");

    auto detected = detectPlatform();
    if (!detected) {
        log_.error("Platform detection failed", "error", detected.error());
        return detected.error().wrap("platform detection failed");
    }
    platform_.store(*detected);
    log_.info("Platform detected", "platform", platformName(*detected));

    if (*detected != PlatformType::LOR) startTask("initWs", &Connector::initWs);
    startTask("initQuic", &Connector::initQuic);
    startTask("initFileWatchers", &Connector::initFileWatchers);
    log_.debug("Web page start: task posted");
    startTask("startWebConfig", &Connector::startWebConfig);

    switch (*detected) {
        case PlatformType::FPP:
            log_.info("Starting FPP integration");
            startTask("initUnixSocket", &Connector::initUnixSocket);
            break;
        case PlatformType::XSchedule:
            log_.info("Starting xSchedule integration");
            startTask("initOsc", &Connector::initOsc);
            break;
        case PlatformType::LOR:
            log_.info("Starting LOR integration");
            if (auto err = initLOR(ctx, settings_.current())) return err->wrap("LOR initialization failed");
            startTask("initWs", &Connector::initWs);
            break;
    }

    ctx->wait();
    return ok();
}

void Connector::watchForUpdates() {
    if (programDir_.empty()) return;
    UpdateWatch::Deps d;
    d.scheduler = scheduler_.get();
    d.installedVersion = [dir = programDir_] { return winservice::readInstalledVersion(dir); };
    d.songPlaying = [this] { return health_->songPlaying(); };
    d.restart = [this](const std::string& version) {
        {
            std::lock_guard lock(restartMu_);
            restartFor_ = version;
        }
        ctx_->cancel();
    };
    d.log = log_;
    updateWatch_ = std::make_unique<UpdateWatch>(std::move(d), std::string(kProductVersion));
    updateWatch_->start();
}

std::optional<std::string> Connector::restartFor() const {
    std::lock_guard lock(restartMu_);
    return restartFor_;
}

Status Connector::Stop() {
    log_.info("Core: Stopping...");
    if (updateWatch_) updateWatch_->stop();
    cloud_->closeWs();
    web::stopWebServer(*webServerSlot_, runtime_.background(), log_);
    // The web server shuts itself down when the context ends; give it its 5 s and a little more.
    if (ctx_) ctx_->cancel();
    webDone_->waitFor(std::chrono::seconds(6));
    // The bridge stops on the blocking pool; a process that went on to stop that pool first would
    // drop the queued stop and end with the bridge's threads still running.
    if (!lorStopped_->waitFor(std::chrono::seconds(10))) log_.error("LOR integration did not stop within 10 s");
    return ok();
}

Result<PlatformType> Connector::detectPlatform() {
    std::string forced = settings_.get("ForcePlatform");
    std::string lower = forced;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "fpp") return PlatformType::FPP;
    if (lower == "lor") return PlatformType::LOR;
    if (lower == "xschedule") return PlatformType::XSchedule;
    if (!lower.empty() && lower != "auto")
        log_.warn("Invalid ForcePlatform config, using auto-detection", "value", forced);
    if (auto err = validateLORInstallation()) {
        log_.error("LOR installation validation failed", "error", *err);
        return err->wrap("LOR installation validation failed");
    }
    return PlatformType::LOR;
}

Status Connector::validateLORInstallation() {
    auto path = lor::readLORRegistryValue(*registry_, "HKCU", lor::kLORRegistryKey, "CommonDataPath");
    if (!path) {
        path = lor::readLORRegistryValue(*registry_, "HKLM", lor::kLORRegistryKey, "CommonDataPath");
        if (!path) return path.error().wrap("LOR registry keys not found in HKCU or HKLM (is LOR installed?)");
    }
    std::error_code ec;
    bool exists = std::filesystem::exists(platform::pathFromUtf8(*path), ec);
    if (!ec && !exists)
        return Error("LOR CommonDataPath does not exist: " + *path + " (is LOR properly installed?)");
    log_.info("LOR installation validated", "commonDataPath", *path);
    return ok();
}

void Connector::setHealthSources() {
    health::Health::Sources src;
    src.platform = [this] { return std::string(platformName(platform_.load())); };
    src.show = [this] {
        auto* lor = lorPtr_.load();
        auto show = lor ? lor->getLORCurrentShow() : nullptr;
        return show ? show->Name : std::string();
    };
    src.sequence = [this] {
        if (auto* lor = lorPtr_.load()) return lor->getLORCurrentSequence();
        if (auto l = fppListener_.load()) return l->currentSong();
        if (auto l = oscListener_.load()) return l->currentFile();
        return std::string();
    };
    src.connected = [this] { return cloud_->connected(); };
    src.queueDepth = [this] { return static_cast<uint64_t>(cloud_->queueLength()); };
    src.catalogue = [this] {
        auto* lor = lorPtr_.load();
        return lor ? lor->catalogueHealth() : health::CatalogueStats{};
    };
    src.machine = [this] { return machineHealth(); };
    health_->setSources(std::move(src));
}

health::MachineStats Connector::machineHealth() const {
    health::MachineStats m;
    auto volume = [](const std::filesystem::path& folder) {
        health::VolumeStats v;
        v.folder = platform::pathToUtf8(folder);
        // Hosts that name volumes ("C:") give a root name; elsewhere the folder stands for its disk.
        auto root = platform::pathToUtf8(folder.root_name());
        v.volume = root.empty() ? v.folder : root;
        std::error_code ec;
        auto space = std::filesystem::space(folder, ec);
        if (!ec) v.freeBytes = space.available;
        return v;
    };
    const auto logs = logDirectory();
    m.volumes.push_back(volume(logs));
    if (auto* lor = lorPtr_.load(); lor && !lor->paths().AudioPath.empty())
        m.volumes.push_back(volume(platform::pathFromUtf8(lor->paths().AudioPath)));
    std::error_code ec;
    uint64_t total = 0;
    for (std::filesystem::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) total += it->file_size(fec);
    }
    if (!ec) m.logFolderBytes = total;
    m.residentBytes = platform::residentBytes();
    m.uptimeSeconds = std::chrono::duration<double>(sinceProcessStart()).count();
    return m;
}

std::string Connector::healthJson() const {
    return health::toJson(health_->snapshot()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Connector::initWs() {
    // Opening may wait for a write in progress, so it runs on the blocking pool.
    postTask(runtime_.blocking().get_executor(), "initWs", log_, [this] { cloud_->initWs(); });
}

void Connector::initQuic() { cloud_->initQuic(logs_.plain()); }

void Connector::initFileWatchers() { log_.debug("File watchers handled by platform-specific integration"); }

void Connector::startWebConfig() {
    log_.debug("Web page start: task started");
    auto deps = web::defaultWebDeps(settings_, log_, platform_.load());
    log_.debug("Web page start: dependencies built");
    deps.plain = [this](std::string_view line) { logs_.plain().print(line); };
    deps.status.connected = [this] { return cloud_->connected(); };
    deps.status.queuedFiles = [this] { return static_cast<int64_t>(cloud_->queueLength()); };
    deps.status.totalFiles = [this] { return static_cast<int64_t>(cloud_->mediaCache().getMediaCacheSize()); };
    deps.status.logLevel = [this] { return std::string(levelName(logs_.level()->get())); };
    deps.status.lorCurrentSequence = [this] {
        auto* lor = lorPtr_.load();
        return lor ? lor->getLORCurrentSequence() : std::string();
    };
    deps.status.lorCurrentShow = [this] {
        auto* lor = lorPtr_.load();
        auto show = lor ? lor->getLORCurrentShow() : nullptr;
        return show ? show->Name : std::string();
    };
    deps.status.fppCurrentSong = [this] {
        auto l = fppListener_.load();
        return l ? l->currentSong() : std::string();
    };
    deps.status.oscCurrentFile = [this] {
        auto l = oscListener_.load();
        return l ? l->currentFile() : std::string();
    };
    deps.health = [this] { return healthJson(); };
    webDone_->add(1);
    spawnTask(runtime_.background(), "startWebConfig", log_,
              web::startWebConfig(std::move(deps), runtime_.web().get_executor(), ctx_),
              [done = webDone_] { done->done(); });
}

void Connector::initUnixSocket() {
    health_->setSource("FPP event socket");
    fppListener_.store(
        fpp::initUnixSocket(runtime_, log_, &logs_.plain(), *cloud_, *catalogueLookup_, ctx_, health_.get()));
}

void Connector::initOsc() {
    health_->setSource("OSC");
    oscListener_.store(xschedule::initOsc(runtime_, log_, *cloud_, *catalogueLookup_, nullptr, ctx_, health_.get()));
}

Status Connector::initLOR(ContextPtr ctx, SettingsPtr settings) {
    log_.info("Initializing LOR integration");
    lor::LORDeps deps;
    deps.runtime = &runtime_;
    deps.scheduler = scheduler_.get();
    deps.log = log_;
    deps.sender = cloud_.get();
    deps.hasher = [log = log_](const std::string& path) { return cloud::calculateSHA256(platform::pathFromUtf8(path), log); };
    deps.replaceCatalogue = [this](std::unordered_map<std::string, std::string> table) {
        cloud_->mediaCache().replace(cloud::MediaTable(table.begin(), table.end()));
    };
    deps.httpGet = lor::beastHttpGetter();
    deps.pause = lor::contextPause();
    deps.startListener = [this](ContextPtr integrationCtx) -> Status {
        lor::ArtNetListenerDeps ld;
        ld.executor = runtime_.executor();
        ld.log = log_;
        ld.scheduler = scheduler_.get();
        listener_ = std::make_shared<lor::ArtNetListener>(lor_->config(), std::move(ld));
        if (auto err = listener_->Start(integrationCtx)) return err;
        auto* lor = lor_.get();
        auto* health = health_.get();
        listener_->timecodeHandler.store([lor, health](const lor::TimecodeEvent& e) {
            health->timecode().record(e.Timestamp, lor::timecodeSeconds(e.Hours, e.Minutes, e.Seconds, e.Frames, e.Type),
                                      1.0 / lor::frameRateForType(e.Type), e.Type);
            lor->handleTimecodeEvent(e);
        });
        listener_->apiTrigger.store([lor] { lor->triggerAPIStatusCheck(); });
        // The listener notes the zero before it calls this, so a stop whose last reading was not
        // zero came from silence.
        listener_->stopHandler.store([lor, l = listener_.get()] { lor->handleTimecodeStop(!l->wasZeroTimecode()); });
        return ok();
    };
    deps.stopListener = [this] {
        if (listener_) listener_->Stop();
    };
    watchScheduler_ = makeAsioScheduler(runtime_.files().get_executor(), log_, "file watch timer");
    fileWatcher_ = std::make_shared<lor::LORFileWatcher>(*watchScheduler_, runtime_.files().get_executor());
    deps.startFileWatching = [w = fileWatcher_](lor::LORIntegration& lor) { return w->startFileWatching(lor); };
    deps.stopFileWatching = [w = fileWatcher_] { w->stopFileWatching(); };
    deps.health = health_.get();
    health_->setSource("Art-Net timecode");
    auto created = lor::LORIntegration::NewLORIntegration(*settings, *registry_, std::move(deps));
    if (!created) return created.error().wrap("failed to create LOR integration");
    lor_ = std::move(created.value());
    lorPtr_.store(lor_.get());
    lorMediaSource_ = std::make_unique<LorMediaSource>(*lor_);
    cloud_->setMediaSource(lorMediaSource_.get());
    if (auto err = lor_->Start()) return err->wrap("failed to start LOR integration");
    lorStopped_->add(1);
    lorStopWaiter_ = ctx->onCancel([this, stopped = lorStopped_] {
        postTask(runtime_.blocking().get_executor(), "LOR integration stop", log_, [this, stopped] {
            struct Done {
                std::shared_ptr<WaitGroup> group;
                ~Done() { group->done(); }  // also when the stop throws
            } done{stopped};
            if (auto err = lor_->Stop()) log_.error("Failed to stop LOR integration", "error", *err);
        });
    });
    log_.info("LOR integration initialized successfully");
    return ok();
}

}  // namespace lumitrove
