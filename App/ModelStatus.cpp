// The model's status intake (the once-a-second poll and the records the
// tunnels send back) and the presentation values derived from it.

#include "App/VPNModel.h"

#include "App/StatusWords.h"
#include "App/TunnelManager.h"

#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

namespace {

const QString kDash = QStringLiteral("\u2014");

// The local traffic history keeps this many samples, the shown log this
// many lines.
constexpr qsizetype kMaxSamples = 40;
constexpr std::size_t kMaxLogLines = 500;
// A replaced service's tunnels are restarted only this long after it was
// first seen ready.
constexpr qint64 kResumeWindowMs = 60'000;

// A tunnel the platform reports connecting, connected or reasserting has a
// provider that answers status records.
bool isReporting(int status) {
    return status == kTunnelConnecting || status == kTunnelConnected || status == kTunnelReasserting;
}

// The word a platform status number stands for.
QString platformWord(int status) {
    switch (status) {
    case kTunnelConnected:
        return kConnected;
    case kTunnelConnecting:
    case kTunnelReasserting:
        return kConnecting;
    case kTunnelDisconnecting:
        return kDisconnecting;
    default:
        return kDisconnected;
    }
}

QString orDash(const std::string& text) { return text.empty() ? kDash : QString::fromStdString(text); }

// A configuration saved while no update was required does not carry the
// gate; one that is down gets it at the next sync.
bool lacksUpdateGate(const TunnelConfig& config) {
    if (config.status != kTunnelDisconnected)
        return false;
    const TunnelConfiguration& c = config.configuration;
    if (!hasProviderProtocol(c) || c.providerConfiguration->empty())
        return true;
    const auto found = c.providerConfiguration->find("updateRequired");
    return found == c.providerConfiguration->end() || !found->is_boolean() || !found->get<bool>();
}

// The last non-empty line of a log; empty for an empty log.
QString lastLine(const QString& log) {
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// The first existing local moment at `time` on `date` or after it (a time
// skipped by a clock change gives the end of the skip); nothing when no
// such moment is found that day.
std::optional<QDateTime> localMoment(const QDate& date, const QTime& time) {
    const QDateTime exact(date, time);
    if (exact.isValid())
        return exact;
    // Skips end on a whole minute.
    const QTime minute(time.hour(), time.minute());
    for (int step = 1; step <= 24 * 60; ++step) {
        const QDateTime probe(date, minute.addSecs(60 * step));
        if (probe.isValid() && probe.date() == date && probe.time() > time)
            return probe;
    }
    return std::nullopt;
}

// The pause the line announces, counted down against `now`; nothing when
// it announces none.
std::optional<VPNModel::ConnectPhase> pauseIn(const QString& line, const QDateTime& now) {
    static const QRegularExpression announcement(QStringLiteral("next attempt in (\\d+)s"));
    const QRegularExpressionMatch match = announcement.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    QString digits;
    for (const QChar c : match.captured(0))
        if (c.isDigit())
            digits.append(c);
    bool ok = false;
    const qlonglong total = digits.toLongLong(&ok);
    if (!ok)
        return std::nullopt;

    const double pause = static_cast<double>(total);
    double remaining = pause;
    const QTime written = QTime::fromString(line.left(8), QStringLiteral("HH:mm:ss"));
    if (written.isValid()) {
        const QDateTime local = now.toLocalTime();
        if (const std::optional<QDateTime> moment = localMoment(local.date(), written)) {
            const double elapsed = static_cast<double>(moment->msecsTo(local)) / 1000.0;
            remaining = std::max(pause - elapsed, 0.0);
        }
    }
    VPNModel::ConnectPhase phase;
    phase.label = app::tr(QStringLiteral("pause before retry"));
    phase.waiting = true;
    phase.waitLeft = static_cast<int>(std::lround(std::min(remaining, static_cast<double>(INT_MAX))));
    phase.waitFrac = pause > 0 ? remaining / pause : 0;
    return phase;
}

// The steps of a connection attempt, by the phrase the extension logs,
// searched in this order.
struct Step {
    const char* phrase;
    const char* label;
    int done;
};
constexpr Step kSteps[] = {
    {"authentication OK", "getting address", 4},
    {"waiting for the server to accept", "confirm sign-in on your phone", 3},
    {"MS-CHAPv2", "authenticating", 3},
    {"negotiating PPP", "negotiating PPP", 2},
    {"handshake OK", "SSTP handshake", 1},
    {"TLS established", "SSTP handshake", 1},
    {"link error", "connection lost", 0},
    {"no response", "connection lost", 0},
    {"connect failed", "server not responding", 0},
};

VPNModel::ConnectPhase phaseOfLine(const QString& line, const QDateTime& now) {
    if (std::optional<VPNModel::ConnectPhase> pause = pauseIn(line, now))
        return *pause;
    VPNModel::ConnectPhase phase;
    if (line.contains(QLatin1String("network unavailable"))) {
        phase.label = app::tr(QStringLiteral("no network"));
        phase.waiting = true;
        return phase;
    }
    for (const Step& step : kSteps) {
        if (line.contains(QLatin1String(step.phrase))) {
            phase.label = app::tr(QString::fromLatin1(step.label));
            phase.done = step.done;
            return phase;
        }
    }
    phase.label = app::tr(QStringLiteral("connecting to server"));
    return phase;
}

} // namespace

// ---- the poll

void VPNModel::poll() {
    struct Round {
        int left = 0;
    };
    auto round = std::make_shared<Round>();
    std::vector<std::pair<QString, std::shared_ptr<TunnelConfig>>> asking;
    for (auto it = managers_.cbegin(); it != managers_.cend(); ++it) {
        const std::shared_ptr<TunnelConfig>& config = it.value();
        if (config->configuration.id.empty()) {
            config->status = kTunnelInvalid; // never saved
            continue;
        }
        if (statusAsked_.contains(it.key()))
            continue; // still on its way; the last known status stands
        statusAsked_.insert(it.key());
        asking.emplace_back(it.key(), config);
    }
    if (asking.empty())
        return takeStatuses();

    round->left = static_cast<int>(asking.size());
    QPointer<VPNModel> self(this);
    for (const auto& [id, config] : asking) {
        tunnels_.status(config->configuration.id, [self, round, id = id, config = config](Result<int> status) {
            if (!self)
                return;
            self->statusAsked_.remove(id);
            // An unknown id, or no service at all, reads as invalid.
            config->status = status ? *status : kTunnelInvalid;
            if (--round->left == 0)
                self->takeStatuses();
        });
    }
}

void VPNModel::takeStatuses() {
    mapPlatformStatuses();
    resumeAfterUpdate();
    syncIfConfigsLackUpdateGate();
    setState(status(activeId_));
    requestRecords();
    writeEndLines();
    if (status(activeId_) == kDisconnected)
        clearActiveTraffic();
}

// While the active tunnel runs, its status is the one its own records
// give; the platform only tells that it stops.
void VPNModel::mapPlatformStatuses() {
    StatusTable table = profStatus_;
    const auto store = [this, &table](const QString& id, const QString& word) {
        if (starting_.contains(id))
            return;
        // A failure stays on show until the tunnel runs again.
        if (word == kDisconnected && table.value(id) == kError)
            return;
        table.insert(id, word);
    };
    for (auto it = managers_.cbegin(); it != managers_.cend(); ++it) {
        const int status = it.value()->status;
        if (it.key() != activeId_)
            store(it.key(), platformWord(status));
        else if (!isReporting(status))
            store(it.key(), status == kTunnelDisconnecting ? kDisconnecting : kDisconnected);
    }
    for (const Profile& profile : profiles_)
        if (!managers_.contains(profile.id))
            store(profile.id, kDisconnected);
    setProfStatus(std::move(table));
}

// Tunnels that ran when the service was replaced come back once the new
// one is ready, unless the user stopped them; only within a minute of
// that, so that a tunnel stopped meanwhile by other means is left down.
void VPNModel::resumeAfterUpdate() {
    if (updater_.required() || extState_.kind != SysExtActivator::State::Kind::ready || !activator_.replaced() ||
        resumeAfterExt_.isEmpty())
        return;
    const QDateTime now = timers_.currentTime();
    if (!extReadyAt_)
        extReadyAt_ = now;
    if (extReadyAt_->msecsTo(now) > kResumeWindowMs) {
        resumeAfterExt_.clear();
        return;
    }
    QStringList ids(resumeAfterExt_.cbegin(), resumeAfterExt_.cend());
    ids.sort();
    for (const QString& id : ids) {
        const std::shared_ptr<TunnelConfig> config = managers_.value(id);
        if (!config || config->status != kTunnelDisconnected || stoppedByUser_.contains(id))
            continue; // not down yet: the next poll tries again
        resumeAfterExt_.remove(id);
        note(id, QStringLiteral("[*] network extension updated, reconnecting"));
        tunnels_.start(config->configuration.id, [](Result<Done>) {});
    }
}

void VPNModel::syncIfConfigsLackUpdateGate() {
    if (!updater_.required() || syncing_)
        return;
    const bool stale = std::any_of(profiles_.cbegin(), profiles_.cend(), [this](const Profile& profile) {
        const std::shared_ptr<TunnelConfig> config = managers_.value(profile.id);
        return config && lacksUpdateGate(*config);
    });
    if (!stale)
        return;
    syncing_ = true;
    QPointer<VPNModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            self->syncConfigs([self] {
                if (self)
                    self->syncing_ = false;
            });
        },
        Qt::QueuedConnection);
}

// The active tunnel is asked for its full record with the log, the others
// for the short one.
void VPNModel::requestRecords() {
    for (auto it = managers_.cbegin(); it != managers_.cend(); ++it) {
        const TunnelConfig& config = *it.value();
        if (isReporting(config.status) && hasProviderProtocol(config.configuration) &&
            !config.configuration.id.empty())
            requestRecord(it.key(), config.configuration.id, it.key() == activeId_ ? "status" : "brief");
        else
            statusCache_.remove(it.key());
    }
}

void VPNModel::requestRecord(const QString& id, const std::string& configId, const char* message) {
    if (recordAsked_.contains(id))
        return; // the last one has not come back; no second one behind it
    recordAsked_.insert(id);
    const std::string text(message);
    QPointer<VPNModel> self(this);
    tunnels_.message(configId, Bytes(text.begin(), text.end()),
                     [self, id, clears = logClears_](Result<std::optional<Bytes>> reply) {
        if (!self)
            return;
        self->recordAsked_.remove(id);
        // A failed send, no reply and a reply that is no record are all
        // passed over: the profile keeps its last status.
        if (!reply || !*reply)
            return;
        const Bytes& bytes = **reply;
        std::optional<TunnelStatus> record = decodeStatus(std::string(bytes.begin(), bytes.end()));
        if (!record)
            return;
        // The tunnel wrote it before it cleared its log: those lines are gone.
        if (clears != self->logClears_)
            record->log.clear();
        self->statusCache_.insert(id, *record);
        self->applyStatus(*record);
    });
}

// One line at the end of each connection, worded by who ended it.
void VPNModel::writeEndLines() {
    for (const Profile& profile : profiles_) {
        const QString word = status(profile.id);
        if (word == kConnected || word == kConnecting) {
            seenUp_.insert(profile.id);
        } else if ((word == kDisconnected || word == kError) && seenUp_.remove(profile.id)) {
            note(profile.id, stoppedByUser_.contains(profile.id) ? QStringLiteral("[*] disconnected")
                                                                  : QStringLiteral("[!] tunnel stopped"));
        }
    }
}

// The byte totals stay on show after the tunnel is down.
void VPNModel::clearActiveTraffic() {
    setSamples({});
    prevIn_.reset();
    prevOut_.reset();
    setIp(kDash);
    setIpv6({});
    setIfname(kDash);
    setDns(kDash);
    setUptime(kDash);
    setDownRate(0);
    setUpRate(0);
}

// ---- status records

void VPNModel::applyStatus(const TunnelStatus& record) {
    const QString id = record.profile.empty() ? activeId_ : QString::fromStdString(record.profile);
    const QString word = QString::fromStdString(record.state);
    if (isStatusWord(word))
        setProfileStatus(id, word);
    if (id != activeId_)
        return;

    setState(status(activeId_));
    setIp(orDash(record.ip));
    setIpv6(QString::fromStdString(record.ipv6Address));
    setIfname(orDash(record.ifname));
    QStringList servers;
    for (const std::string& server : record.dns)
        servers.append(QString::fromStdString(server));
    setDns(servers.isEmpty() ? kDash : servers.join(QStringLiteral(", ")));
    setSent(human(record.bytesOut));
    setReceived(human(record.bytesIn));

    const QDateTime now = timers_.currentTime();
    takeRates(record, now);
    prevIn_ = record.bytesIn;
    prevOut_ = record.bytesOut;
    prevT_ = now;
    takeUptime(record, now);
    if (state_ != kConnected) {
        setDownRate(0);
        setUpRate(0);
    }

    if (!record.log.empty()) {
        const std::size_t from = record.log.size() > kMaxLogLines ? record.log.size() - kMaxLogLines : 0;
        QStringList lines;
        lines.reserve(static_cast<qsizetype>(record.log.size() - from));
        for (std::size_t i = from; i < record.log.size(); ++i)
            lines.append(QString::fromStdString(record.log[i]));
        QString text = lines.join(QLatin1Char('\n'));
        logs_.insert(id, text);
        setLog(std::move(text));
    }
}

// The tunnel's own history when it sends a usable one; otherwise, while
// connected, the rates since the previous record.
void VPNModel::takeRates(const TunnelStatus& record, const QDateTime& now) {
    if (record.histDown && record.histUp && record.histDown->size() == record.histUp->size()) {
        const std::vector<double>& down = *record.histDown;
        const std::vector<double>& up = *record.histUp;
        QList<Sample> history;
        history.reserve(static_cast<qsizetype>(down.size()));
        for (std::size_t i = 0; i < down.size(); ++i) {
            Sample sample;
            sample.down = down[i];
            sample.up = up[i];
            history.append(sample);
        }
        setSamples(std::move(history));
        setDownRate(down.empty() ? 0 : down.back());
        setUpRate(up.empty() ? 0 : up.back());
        return;
    }
    if (state_ != kConnected || !prevIn_ || !prevOut_ || !prevT_)
        return;
    const double dt = std::max(static_cast<double>(prevT_->msecsTo(now)) / 1000.0, 0.001);
    // A counter that went down (the tunnel's provider started afresh)
    // gives no rate rather than a negative one.
    const double down = std::max((record.bytesIn - *prevIn_) / dt, 0.0);
    const double up = std::max((record.bytesOut - *prevOut_) / dt, 0.0);
    setDownRate(down);
    setUpRate(up);
    QList<Sample> history = samples_;
    Sample sample;
    sample.down = down;
    sample.up = up;
    history.append(sample);
    if (history.size() > kMaxSamples)
        history.remove(0, history.size() - kMaxSamples);
    setSamples(std::move(history));
}

void VPNModel::takeUptime(const TunnelStatus& record, const QDateTime& now) {
    if (state_ != kConnected) {
        setUptime(kDash);
        return;
    }
    if (!(record.since > 0))
        return;
    const double elapsed = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0 - record.since;
    // Out of range only for a start time the tunnel never sends.
    if (!std::isfinite(elapsed) || std::fabs(elapsed) >= 9.0e18)
        return;
    const auto e = static_cast<long long>(elapsed);
    setUptime(QString::asprintf("%lld:%02lld:%02lld", e / 3600, (e % 3600) / 60, e % 60));
}

QString VPNModel::human(double bytes) {
    if (bytes < 1024)
        return QString::asprintf("%.0f B", bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = bytes / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return QString::asprintf("%.1f %s", value, units[unit]);
}

QString VPNModel::rateStr(double bytesPerSecond) { return human(bytesPerSecond) + QStringLiteral("/s"); }

// ---- presentation

VPNModel::ConnectPhase VPNModel::connectPhase() const {
    if (status(activeId_) == kDisconnecting) {
        ConnectPhase phase;
        phase.label = app::tr(QStringLiteral("disconnecting"));
        phase.waiting = true;
        return phase;
    }
    return phaseOfLine(lastLine(log_), timers_.currentTime());
}

QString VPNModel::activeStatusText() const { return statusTextOf(activeId_); }

QString VPNModel::statusTextOf(const QString& id) const {
    const QString word = status(id);
    if (word == kConnected)
        return app::tr(QStringLiteral("Connected"));
    if (word == kConnecting)
        return app::tr(QStringLiteral("Connecting\u2026"));
    if (word == kDisconnecting)
        return app::tr(QStringLiteral("Disconnecting\u2026"));
    if (word == kError)
        return app::tr(QStringLiteral("Error"));
    return app::tr(QStringLiteral("Disconnected"));
}

DynamicColor VPNModel::activeStatusColor() const {
    const QString word = status(activeId_);
    if (word == kConnected)
        return T::ok;
    if (word == kConnecting || word == kDisconnecting)
        return T::warn;
    if (word == kError)
        return T::coral;
    return T::ink4;
}

qsizetype VPNModel::activeIndex() const {
    for (qsizetype i = 0; i < profiles_.size(); ++i)
        if (profiles_[i].id == activeId_)
            return i;
    return 0;
}

bool VPNModel::anyConnected() const {
    return std::any_of(profStatus_.cbegin(), profStatus_.cend(), [](const QString& w) { return w == kConnected; });
}

bool VPNModel::activeConnected() const { return status(activeId_) == kConnected; }

bool VPNModel::activeStoppable() const {
    const QString word = status(activeId_);
    return word == kConnected || word == kConnecting || word == kDisconnecting;
}

bool VPNModel::activeConnecting() const {
    const QString word = status(activeId_);
    return word == kConnecting || word == kDisconnecting;
}

} // namespace tavro::app
