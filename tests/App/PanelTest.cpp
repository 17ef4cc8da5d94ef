// The profile panel on the offscreen platform: real widgets over a real
// model (ModelFixture), driven by real clicks and key presses.

#include "App/Certificates.h"
#include "App/Views/Panel.h"
#include "App/Views/PanelPanes.h"
#include "App/Views/PanelParts.h"
#include "App/Views/Settings.h"
#include "ModelFakes.h"
#include "TestPKI.h"

#include <QAccessible>
#include <QApplication>
#include <QStringList>
#include <QFontMetricsF>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QTextDocument>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace tavro::app {
namespace {

using fakes::makeProfile;

// Converts to UTF-8 std::string, so a Qt text can be compared with a plain literal, Cyrillic ones
// included, and a failed check prints it readably.
std::string show(const QString& text) { return text.toStdString(); }

// Adds the panel to the model fixture. Most tests call open() and then act through the helpers
// below; a test that needs other profiles launches the model and builds panel_ itself.
class PanelTest : public fakes::ModelFixture {
protected:
    // The panel is built on a reference to the model, so it goes before the base class takes its
    // part down. The interface language is shared by the whole process, and without the reset a
    // test that chose Russian would hand it to the next one.
    void TearDown() override {
        panel_.reset();
        setUiLang(Lang::en);
        ModelFixture::TearDown();
    }

    // Launches the model over two profiles, the first one active, and shows
    // the panel in a window of the main window's panel area.
    VPNModel& open() {
        // The order matters to the tests: profiles()[0] is Office, which starts active, and
        // profiles()[1] is Lab. The routes on Office are what the overview test later expects to
        // read.
        Profile office = makeProfile("Office");
        office.routes = QStringLiteral("10.0.0.0/8");
        VPNModel& m = launch({office, makeProfile("Lab")});
        panel_ = std::make_unique<Panel>(m);
        // The width is checked again by the long name test, so both numbers have to change
        // together.
        panel_->resize(748, 590);
        panel_->show();
        // This has to be EXPECT: the ASSERT macros return without a value, which does not compile
        // in a function returning a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
        return m;
    }

    // Searches the panel's whole widget tree by object name and type, so a widget of another class
    // under the same name counts as missing. A miss is recorded as a failure but null is still
    // returned, and a caller that dereferences it at once crashes.
    template <class W = QWidget>
    W* find(const char* name) {
        W* found = panel_->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Clicks the middle of a visible widget.
    void click(QWidget* widget, QPoint at = {}) {
        // An ASSERT here leaves just this helper. The test that called it runs on, with the
        // failure recorded.
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible()) << show(widget->objectName());
        // A null QPoint is one at (0, 0), so the default argument means the centre, and a click
        // aimed at exactly the top left corner would land in the centre too.
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
    }

    // Goes through the tab button and then asks the model, so it covers the way from the click to
    // the model's tab. Tests that want to skip the button call setTab() on the model.
    void showTab(const char* id) {
        click(find(("tab." + std::string(id)).c_str()));
        ASSERT_EQ(show(model_->tab()), id);
    }

    // Writes the word into the model's status for the active profile directly. No connect or
    // disconnect is requested here, so tests can walk through the states in whatever order they
    // like.
    void setStatus(const QString& word) { model_->setProfStatus({{model_->activeId(), word}}); }

    // The events are run so that the widgets have taken in the new theme before a caller grabs
    // pixels.
    void use(Theme theme) {
        themes_.apply(theme);
        QCoreApplication::processEvents();
    }

    // Null until open() or a test builds it. find() dereferences it unchecked, so the panel must
    // exist before any lookup.
    std::unique_ptr<Panel> panel_;
};

TEST_F(PanelTest, TabClicksSetTheTabAndShowItsPane) {
    VPNModel& m = open();
    // Settings comes twice: once on a first visit and once after the overview, which shows that a
    // pane that was left can be shown again.
    const struct {
        const char* tab;
        const char* pane;
    } cases[] = {{"details", "scroll.details"}, {"log", "pane.log"}, {"settings", "scroll.settings"},
                 {"overview", "pane.overview"}, {"settings", "scroll.settings"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        showTab(c.tab);
        EXPECT_EQ(show(m.tab()), c.tab);
        ASSERT_NE(panel_->currentPane(), nullptr);
        EXPECT_EQ(show(panel_->currentPane()->objectName()), c.pane);
        EXPECT_TRUE(panel_->currentPane()->isVisible());
        // Checks all the tabs and not just the clicked one, so a button that stayed marked after
        // the switch is caught.
        for (const TabEntry& tab : panelTabs())
            EXPECT_EQ(find<TabButton>(("tab." + tab.id.toStdString()).c_str())->isCurrent(), tab.id == c.tab);
    }
    // A tab the panel does not know shows the overview.
    m.setTab(QStringLiteral("nonsense"));
    EXPECT_EQ(show(panel_->currentPane()->objectName()), "pane.overview");
}

TEST_F(PanelTest, TabGeometryPadsTheTitleAndInsetsTheBar) {
    const QFont font = tabFont();
    const TabGeometry g = tabGeometry(QStringLiteral("Overview"), font);
    const QFontMetricsF metrics(font);
    // The 26 is 13 on either side of the title and the 18 is 9 above and below, which is why the
    // text starts at (13, 9). A title 60 wide gives a tab of 86.
    EXPECT_DOUBLE_EQ(g.size.width(), metrics.horizontalAdvance(QStringLiteral("Overview")) + 26);
    EXPECT_DOUBLE_EQ(g.size.height(), metrics.height() + 18);
    EXPECT_DOUBLE_EQ(g.text.left(), 13);
    EXPECT_DOUBLE_EQ(g.text.top(), 9);
    // The bar is inset by 11 on both sides, 2 less than the text, so it reaches a little past the
    // title. For a tab 86 wide it runs from 11 to 75, 64 wide, in the bottom 2 pixels.
    EXPECT_EQ(g.bar, QRectF(11, g.size.height() - 2, g.size.width() - 22, 2));
    // A title narrower than the two insets leaves no bar rather than a
    // negative one.
    EXPECT_GE(tabGeometry(QString(), font).bar.width(), 0);
}

TEST_F(PanelTest, HeaderButtonConnectsAndStopsWhileAStopApplies) {
    VPNModel& m = open();
    auto* action = find<StyledButton>("connect");
    EXPECT_EQ(show(action->text()), "Connect");
    EXPECT_EQ(action->style(), ButtonStyle::accent);
    EXPECT_EQ(show(action->symbol()), "bolt.fill");
    EXPECT_EQ(show(find<StatusCapsule>("header.status")->text()), "Disconnected");
    EXPECT_EQ(show(find<Caption>("header.endpoint")->fullText()), "vpn.example.com:443");

    // The password is in the model before the click, and the click then leads to a start.
    m.setPassword(QStringLiteral("secret"));
    click(action);
    // The status has changed by the time the click returns, while the tunnel call is counted after
    // settle(). The space in "start " ties the match to the whole command word.
    EXPECT_EQ(show(m.status(m.activeId())), "connecting");
    settle();
    EXPECT_EQ(tunnels_.callsStarting("start ").size(), 1u);
    EXPECT_EQ(show(action->text()), "Stop");
    EXPECT_EQ(action->style(), ButtonStyle::coral);
    EXPECT_EQ(show(action->symbol()), "stop.fill");

    // The label follows what a click would do: two states in transit share "Stop", and an error
    // offers "Connect" again because there is nothing left to stop.
    const struct {
        const char* word;
        const char* label;
        const char* status;
    } looks[] = {{"connected", "Disconnect", "Connected"},
                 {"connecting", "Stop", "Connecting\u2026"},
                 {"disconnecting", "Stop", "Disconnecting\u2026"},
                 {"error", "Connect", "Error"}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.word);
        setStatus(QString::fromUtf8(look.word));
        EXPECT_EQ(show(action->text()), look.label);
        EXPECT_EQ(show(find<StatusCapsule>("header.status")->text()), look.status);
    }

    // The loop ended on "error", where the button would connect. Connected is put back so that
    // this click stops the tunnel.
    setStatus(kConnected);
    click(action);
    EXPECT_EQ(show(m.status(m.activeId())), "disconnecting");
    settle();
    EXPECT_EQ(tunnels_.callsStarting("stop ").size(), 1u);
    EXPECT_EQ(show(action->text()), "Stop");
}

// QRect::right() is the last column inside the rectangle, hence the extra 1 in the gap: a name
// ending at column 99 and a capsule starting at 110 have 10 free columns between them.
TEST_F(PanelTest, ALongNameIsCutAndTheCapsuleAndButtonStayInView) {
    VPNModel& m = open();
    auto* name = find<Caption>("header.name");
    auto* capsule = find<StatusCapsule>("header.status");
    auto* action = find<StyledButton>("connect");
    // A short name: the capsule follows it.
    EXPECT_EQ(capsule->geometry().left() - name->geometry().right() - 1, 10);

    // 400 wide letters cannot fit the panel at any usual font size, so the caption has to cut
    // them. text() is then the shortened form and fullText() keeps the whole name.
    m.setField(&Profile::name, QString(400, QLatin1Char('W')));
    // The new name changes the layout, and the geometry below is read after the pending events
    // have been handled.
    QCoreApplication::processEvents();
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("\u2026"))) << show(name->text());
    EXPECT_EQ(name->fullText().size(), 400);
    EXPECT_EQ(panel_->width(), 748) << "the panel does not grow";
    for (QWidget* w : std::initializer_list<QWidget*>{capsule, action}) {
        // The widget's rectangle is moved into the panel's coordinates first, since geometry()
        // would be relative to its direct parent.
        const QRect shown(w->mapTo(panel_.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(panel_->rect().contains(shown)) << show(w->objectName());
    }
}

TEST_F(PanelTest, NotConnectedShowsZerosDashesAndTheRoutes) {
    VPNModel& m = open();
    // Values a tunnel left behind, which must not show while not connected.
    m.setDownRate(2 * 1048576.0);
    // The two rates lie on different sides of 1048576, so the tiles must show different units.
    // That tells a unit kept from the last rate from a fixed default.
    m.setUpRate(512);
    m.setUptime(QStringLiteral("01:02:03"));
    m.setIp(QStringLiteral("10.1.2.3"));
    m.setIfname(QStringLiteral("tun0"));
    m.setDns(QStringLiteral("10.1.0.1"));
    m.setSent(QStringLiteral("1.0 KB"));
    m.setReceived(QStringLiteral("2.0 KB"));

    EXPECT_EQ(show(find<Tile>("tile.download")->value()), "0");
    EXPECT_EQ(show(find<Tile>("tile.download")->unit()), "MB/s") << "the unit of the last known rate";
    EXPECT_EQ(show(find<Tile>("tile.upload")->value()), "0");
    EXPECT_EQ(show(find<Tile>("tile.upload")->unit()), "KB/s");
    EXPECT_EQ(show(find<Tile>("tile.uptime")->value()), "\u2014");
    EXPECT_EQ(show(find<Tile>("tile.uptime")->unit()), "");
    EXPECT_EQ(show(find<Text>("traffic.status")->text()), "not connected");
    // Without a connection the graph area shows the dot grid and the message together; the grid
    // alone would not say why there is no curve.
    auto* graph = find<GraphArea>("graph");
    EXPECT_EQ(graph->shows(), GraphShows::notConnected);
    EXPECT_TRUE(graph->dotGrid()->isVisible());
    EXPECT_TRUE(graph->message()->isVisible());
    EXPECT_EQ(show(graph->message()->text()), "not connected");

    for (const char* key : {"kv.ip", "kv.interface", "kv.dns", "kv.encryption", "kv.sent", "kv.received"})
        EXPECT_EQ(show(find<KVRow>(key)->value()), "\u2014") << key;
    // The routes come from the profile and not from the tunnel, so they stay readable while the
    // rows above are dashes.
    EXPECT_EQ(show(find<KVRow>("kv.routes")->value()), "10.0.0.0/8");
}

// A status record that brings nothing new (the same values, fresh sample
// ids, a log of the same lines) repaints nothing.
TEST_F(PanelTest, AConnectedPanelShowingNothingNewRepaintsNothing) {
    VPNModel& m = open();
    QStringList lines;
    for (int i = 0; i < 500; ++i)
        lines.append(QStringLiteral("12:00:00 [*] keepalive %1").arg(i));
    // Sets the values a status record brings, in one go, so that the second call can repeat the
    // first exactly.
    const auto record = [&](const QString& uptime) {
        setStatus(kConnected);
        m.setState(kConnected);
        m.setIp(QStringLiteral("10.1.2.3"));
        m.setUptime(uptime);
        QList<Sample> samples(60);
        m.setSamples(samples);
        // The text is joined anew on each call, so the second round brings an equal string and not
        // the same one.
        m.setLog(lines.join(u'\n'));
        m.setDownRate(0);
        m.setUpRate(0);
    };
    // The first record does change the panel. Two rounds of events let its painting finish,
    // including what the first round posted, so that none of it is counted below.
    record(QStringLiteral("0:12:31"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    // As a filter on the application object it sees the events of all widgets in this thread. It
    // notes who was painted, by class name where there is no object name, and returns false so
    // that the events still reach their targets.
    struct Counter : QObject {
        QStringList painted;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint)
                painted.append(o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className())
                                                         : o->objectName());

            return false;
        }
    } counter;
    qApp->installEventFilter(&counter);
    record(QStringLiteral("0:12:31"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The filter comes off before the check, so the list covers the second record and nothing
    // after it. It must not outlive the counter, which is a local.
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.painted, QStringList()) << "repainted";
}

TEST_F(PanelTest, ConnectedShowsRatesDetailsAndTheGraph) {
    VPNModel& m = open();
    setStatus(kConnected);
    m.setIp(QStringLiteral("10.1.2.3"));
    m.setUptime(QStringLiteral("00:00:42"));
    EXPECT_EQ(show(find<KVRow>("kv.ip")->value()), "10.1.2.3");
    EXPECT_EQ(show(find<KVRow>("kv.encryption")->value()), "TLS \u00b7 MS-CHAPv2");
    EXPECT_EQ(show(find<Tile>("tile.uptime")->value()), "00:00:42");

    // The unit changes at 1024 * 1024 = 1048576. One byte less stays in KB/s, and 1048575 / 1024 =
    // 1023.999 is rounded to "1024", so that value is expected and not a slip.
    const struct {
        double rate;
        const char* value;
        const char* unit;
    } rates[] = {{1048576, "1.0", "MB/s"}, {1048575, "1024", "KB/s"}, {0, "0", "KB/s"}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        // Both directions get the same rate, so one expected pair serves both tiles.
        m.setDownRate(r.rate);
        m.setUpRate(r.rate);
        for (const char* tile : {"tile.download", "tile.upload"}) {
            EXPECT_EQ(show(find<Tile>(tile)->value()), r.value) << tile;
            EXPECT_EQ(show(find<Tile>(tile)->unit()), r.unit) << tile;
        }
        EXPECT_EQ(show(find<Text>("traffic.status")->text()),
                  show("down " + VPNModel::rateStr(r.rate) + " \u00b7 up " + VPNModel::rateStr(r.rate)));
    }

    auto* graph = find<GraphArea>("graph");
    EXPECT_EQ(graph->shows(), GraphShows::collecting);
    EXPECT_EQ(show(graph->message()->text()), "collecting data\u2026");
    EXPECT_TRUE(graph->dotGrid()->isVisible());
    // One sample is enough to move from the collecting message to the curve, and the grid and
    // message then disappear.
    m.setSamples({Sample{QUuid::createUuid(), 100, 50}});
    EXPECT_EQ(graph->shows(), GraphShows::spark);
    EXPECT_TRUE(graph->spark()->isVisible());
    EXPECT_FALSE(graph->dotGrid()->isVisible());
    EXPECT_FALSE(graph->message()->isVisible());
    EXPECT_GE(graph->height(), 130);

    // The sample and the address are still in the model. The state takes precedence over them: the
    // curve gives way to the connecting view and the address to a dash.
    setStatus(kConnecting);
    EXPECT_EQ(graph->shows(), GraphShows::connecting);
    EXPECT_TRUE(graph->connecting()->isVisible());
    EXPECT_TRUE(graph->dotGrid()->isVisible());
    EXPECT_FALSE(graph->spark()->isVisible());
    EXPECT_EQ(show(find<Text>("traffic.status")->text()), "connecting\u2026");
    EXPECT_EQ(show(find<KVRow>("kv.ip")->value()), "\u2014");
}

// The IPv6 row shows only while the tunnel is up and carries IPv6, never
// empty, and the rule above it goes with it.
TEST_F(PanelTest, TheIPv6RowShowsOnlyWhileTheTunnelCarriesIPv6) {
    VPNModel& m = open();
    showTab("details");
    auto* card = find("details");
    auto* row = find<KVRow>("kv.ipv6");
    ASSERT_NE(row, nullptr);
    // The cases alternate between shown and hidden, so each one has to change the row and cannot
    // pass on what the case before it left.
    const struct {
        const char* name;
        const char* state;
        const char* address; // "": the record has none
        bool shown;
    } cases[] = {
        {"connected with IPv6", "connected", "fe80::211:22ff:fe33:4455", true},
        {"connected without", "connected", "", false},
        {"connected with IPv6 again", "connected", "2001:db8::5", true},
        {"down, the address left behind", "disconnected", "2001:db8::5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes in through applyStatus() as a whole record, under the active profile's id, which is
        // the profile the panel shows.
        TunnelStatus record;
        record.state = c.state;
        record.profile = m.activeId().toStdString();
        record.ip = "10.1.2.3";
        record.ipv6Address = c.address;
        m.applyStatus(record);
        EXPECT_EQ(row->isVisible(), c.shown);
        if (c.shown) {
            EXPECT_EQ(show(row->value()), c.address);
            // The row consists of several labels, so the value is picked out by its text. It must
            // be selectable by mouse for a user to copy the address.
            const QList<QLabel*> labels = row->findChildren<QLabel*>();
            const auto value = std::find_if(labels.begin(), labels.end(),
                                            [&](const QLabel* l) { return l->text() == QLatin1String(c.address); });
            ASSERT_NE(value, labels.end());
            EXPECT_TRUE((*value)->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        const auto shownOf = [](const auto& widgets) {
            return std::count_if(widgets.begin(), widgets.end(), [](const QWidget* w) { return w->isVisible(); });
        };
        // Rules stand between rows, so there is one fewer of them: 3 visible rows need 2 rules. A
        // rule left behind by the hidden row would break the count.
        EXPECT_EQ(shownOf(card->findChildren<Rule*>()), shownOf(card->findChildren<KVRow*>()) - 1)
            << "a rule stands without its row";
    }
    // The row follows the address alone too, not only a whole record.
    setStatus(kConnected);
    // The last case left the profile disconnected, which is why the status is raised before the
    // address is set.
    m.setIpv6(QStringLiteral("2001:db8::7"));
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(show(row->value()), "2001:db8::7");
}

TEST_F(PanelTest, LogShowsOneBlankLineWhenEmptyAndItsButtonsAct) {
    VPNModel& m = open();
    showTab("log");
    auto* text = find<LogView>("log.text");
    // An empty log is drawn as a single space, so the view's text differs from the model's, which
    // is empty.
    EXPECT_EQ(show(text->toPlainText()), " ");
    EXPECT_EQ(text->document()->blockCount(), 1);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);

    // The seconds wrap at 60 and are padded to two digits: i = 65 gives "12:00:05 line <b>65</b>".
    // The tags would vanish from the plain text if the view read the log as rich text.
    QString lines;
    for (int i = 0; i < 200; ++i)
        lines += QStringLiteral("12:00:%1 line <b>%2</b>\n").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i);
    m.setLog(lines);
    QCoreApplication::processEvents();
    EXPECT_EQ(text->toPlainText(), lines) << "shown as it is, markup included";
    QScrollBar* bar = text->verticalScrollBar();
    EXPECT_EQ(bar->value(), 0) << "the log does not scroll by itself";
    // Needs a real scroll range: with 11 the middle is 5, clearly apart from both the top and the
    // end. With a maximum of 0 the check below would pass without proving anything.
    ASSERT_GT(bar->maximum(), 10);
    // Scrolled by the user to the middle, it stays there as lines arrive.
    bar->setValue(bar->maximum() / 2);
    const int middle = bar->value();
    // The model is given the whole log again and not just the new line, so the view has to keep
    // its position across a change of the full text.
    m.setLog(lines + QStringLiteral("12:01:00 one more\n"));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), middle);

    click(find("log.save"));
    EXPECT_EQ(dialogs_.suggestedNames.size(), 1u);
    // Clear empties the log in the model, and the view falls back to its single blank line.
    click(find("log.clear"));
    EXPECT_TRUE(m.log().isEmpty());
    EXPECT_EQ(show(text->toPlainText()), " ");
}

TEST_F(PanelTest, CertSegmentsAskTheModelOnEveryClick) {
    VPNModel& m = open();
    showTab("settings");
    auto* segments = find<Segments>("certSegments");
    auto* caption = find<Caption>("certCaption");
    // The segments are parts of one widget, so a click is aimed at the middle of a segment's
    // rectangle and not at a child.
    const auto clickSegment = [&](int i) { click(segments, segments->segmentRect(i).center().toPoint()); };
    EXPECT_EQ(segments->current(), 0);
    EXPECT_EQ(show(caption->fullText()), "checked against the system's trusted roots");

    // Profile CA asks for a file on every click, the current segment's too.
    clickSegment(1);
    // No file was queued for the dialog, so it ends as cancelled. The question is counted all the
    // same, while the mode stays where it was.
    EXPECT_EQ(dialogs_.openMessages.size(), 1u) << "cancelled: nothing changes";
    EXPECT_EQ(segments->current(), 0);
    const test::TestIdentity ca = test::TestPKI::makeCA("Panel Test CA");
    const QString caFile = dir_.path() + QStringLiteral("/ca.pem");
    test::TestPKI::writePEM(caFile.toStdString(), {ca});
    // Queues the file that the next open dialog returns; it has to be in place before the click.
    dialogs_.opens.push_back(caFile);
    clickSegment(1);
    EXPECT_EQ(dialogs_.openMessages.size(), 2u);
    EXPECT_EQ(m.certMode(), 1);
    EXPECT_EQ(segments->current(), 1);
    // The expected caption is worked out from the certificate's DER bytes, although the file the
    // panel loaded is PEM: both carry the same certificate.
    const Bytes der = ca.der();
    const QString summary = certSummary(QByteArray(reinterpret_cast<const char*>(der.data()), qsizetype(der.size())));
    EXPECT_EQ(show(caption->fullText()), show("only CA " + summary));
    clickSegment(1);
    EXPECT_EQ(dialogs_.openMessages.size(), 3u) << "a second click replaces the loaded CA";

    // Segments 2 and 0 need no file, so the number of dialogs is still 3 at the end. Going back to
    // 0 also drops the loaded CA from the profile.
    clickSegment(2);
    EXPECT_EQ(m.certMode(), 2);
    EXPECT_EQ(segments->current(), 2);
    EXPECT_EQ(show(caption->fullText()), "not checked, for self-signed servers");
    clickSegment(0);
    EXPECT_EQ(m.certMode(), 0);
    EXPECT_TRUE(m.active().caCert.isEmpty());
    EXPECT_EQ(dialogs_.openMessages.size(), 3u);
}

TEST_F(PanelTest, CertCaptionPerMode) {
    setUiLang(Lang::en);
    EXPECT_EQ(show(certCaption(0, {})), "checked against the system's trusted roots");
    // With no summary to show, the caption puts a question mark in its place and does not end in a
    // blank.
    EXPECT_EQ(show(certCaption(1, {})), "only CA ?");
    EXPECT_EQ(show(certCaption(1, QStringLiteral("Corp \u00b7 01020304"))), "only CA Corp \u00b7 01020304");
    EXPECT_EQ(show(certCaption(2, {})), "not checked, for self-signed servers");
    setUiLang(Lang::ru);
    EXPECT_EQ(show(certCaption(0, {})), "проверка по доверенным корням системы");
}

TEST_F(PanelTest, EditingFieldsChangesTheProfileAtOnceAndSaveStoresIt) {
    VPNModel& m = open();
    showTab("settings");
    // Keychain entries are looked up by this id, which stays the same while the test renames the
    // profile.
    const QString id = m.activeId();
    // Selecting everything first makes the typed text replace the old value. Real key presses are
    // used so that the field's own editing path carries the change to the model.
    const auto type = [&](const char* field, const QString& text) {
        auto* box = find<InputBox>(field);
        click(box);
        box->selectAll();
        QTest::keyClicks(box, text);
    };

    type("field.name", QStringLiteral("Branch"));
    EXPECT_EQ(show(m.active().name), "Branch");
    EXPECT_EQ(show(find<Caption>("header.name")->fullText()), "Branch");
    type("field.port", QStringLiteral("8443"));
    EXPECT_EQ(show(m.active().port), "8443");
    EXPECT_EQ(show(find<Caption>("header.endpoint")->fullText()), "vpn.example.com:8443");
    // The literal holds one backslash. The login is split there, into the domain before it and the
    // user after it.
    type("field.login", QStringLiteral("corp\\bob"));
    EXPECT_EQ(show(m.active().domain), "corp");
    EXPECT_EQ(show(m.active().user), "bob");
    type("field.routes", QStringLiteral("192.168.0.0/16"));
    EXPECT_EQ(show(m.active().routes), "192.168.0.0/16");
    type("field.password", QStringLiteral("s3cret"));
    EXPECT_EQ(m.password(), QStringLiteral("s3cret"));
    EXPECT_EQ(find<InputBox>("field.password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(keychain_.items.value(id).isEmpty()) << "nothing is stored before Save";

    click(find("profile.save"));
    EXPECT_EQ(keychain_.items.value(id), QStringLiteral("s3cret"));

    // Another profile selected elsewhere: the fields show its values.
    m.selectProfile(m.profiles()[1].id);
    EXPECT_EQ(show(find<InputBox>("field.name")->text()), "Lab");
    EXPECT_EQ(show(find<InputBox>("field.dnsDomains")->placeholderText()), "corp.example.com, example.local");

    auto* toggle = find<Toggle2>("autoReconnect");
    // The starting value is read and not assumed, so the check holds for either default.
    const bool before = m.autoReconnect();
    click(toggle->toggle());
    EXPECT_EQ(m.autoReconnect(), !before);

    // The block switch is the selected profile's, off until turned on.
    for (const char* name : {"blockOutside", "allowLocalNetworks"}) {
        SCOPED_TRACE(name);
        auto* flag = find<Toggle2>(name);
        EXPECT_FALSE(flag->toggle()->isChecked());
        click(flag->toggle());
    }
    EXPECT_TRUE(m.active().blockOutside);
    EXPECT_TRUE(m.active().allowLocalNetworks);
    // Lab is selected at this point, so Office must still have the switch off.
    EXPECT_FALSE(m.profiles()[0].blockOutside) << "only the selected profile changes";
}

TEST_F(PanelTest, WithoutAKeyringSettingsSaysThePasswordIsNotRememberedAndConnectUsesTheTypedOne) {
    // Set before open(), so the model and the panel start with a keychain that does not remember.
    keychain_.remembering = false;
    VPNModel& m = open();
    showTab("settings");
    auto* note = find<QLabel>("password.note");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    auto* box = find<InputBox>("field.password");
    click(box);
    QTest::keyClicks(box, QStringLiteral("typed"));
    // Nothing was saved before this, so the connection has to use what was typed into the field.
    m.connect();
    settle();
    EXPECT_EQ(m.status(m.activeId()), QStringLiteral("connecting"));
    // rfind() with position 0 can match at the very start and nowhere else, which makes it a
    // prefix test.
    EXPECT_TRUE(std::any_of(tunnels_.calls.begin(), tunnels_.calls.end(),
                            [](const std::string& call) { return call.rfind("start ", 0) == 0; }));

    keychain_.remembering = true;
    // The flag is a bare field of the fake and tells nobody that it changed. Selecting another
    // profile is what makes the panel look at it again.
    m.selectProfile(m.profiles()[1].id);
    EXPECT_FALSE(note->isVisible());
}

// The inputs keep the metrics' height, and Save keeps its margin from the
// window's bottom edge once the pane is scrolled to its end (the pane
// holds more settings than the window shows at once).
TEST_F(PanelTest, SettingsInputsKeepTheirHeightAndSaveItsMarginInBothLanguages) {
    for (Lang lang : {Lang::en, Lang::ru}) {
        SCOPED_TRACE(rawValue(lang).toStdString());
        setUiLang(lang);
        // The panel of the previous round refers to the model that open() is about to replace, so
        // it is destroyed first.
        panel_.reset();
        VPNModel& m = open();
        m.setLang(lang);
        // The tabs rebuilt for the language go on a later turn.
        QCoreApplication::processEvents();
        // processEvents() does not carry out deferred deletes here, outside a running event loop,
        // so they are sent by hand. Otherwise find() could meet an old tab under the same object
        // name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        showTab("settings");
        QCoreApplication::processEvents();
        auto* box = find<InputBox>("field.name");
        // The text's line and 7 above and below.
        EXPECT_EQ(box->height(), static_cast<int>(std::ceil(QFontMetricsF(box->font()).height())) + 14);
        // The font's line may take at most 18 of these 32 pixels, as 14 go to the padding: a
        // height of 16.3 is rounded up to 17 and gives a box of 31.
        EXPECT_LE(box->height(), 32);
        // Climbs from the field through its parents to the nearest scroll area, so the test does
        // not depend on how deep the field is nested.
        QScrollArea* area = nullptr;
        for (QWidget* w = box; w != nullptr && area == nullptr; w = w->parentWidget())
            area = qobject_cast<QScrollArea*>(w);
        ASSERT_NE(area, nullptr);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        auto* save = find("profile.save");
        // Measured in the viewport's coordinates, where the scrolled position counts: in a
        // viewport 500 high the button must end at 488 or above.
        const int bottom = save->mapTo(area->viewport(), QPoint(0, save->height())).y();
        EXPECT_LE(bottom, area->viewport()->height() - 12) << "Save touches the window's bottom edge";
        // The boxes' right edges line up.
        const auto right = [this](QWidget* w) { return w->mapTo(panel_.get(), QPoint(w->width(), 0)).x(); };
        // The three widgets differ in kind and row, so their edges are compared in the panel's
        // coordinates.
        EXPECT_EQ(right(find("field.name")), right(find("field.port")));
        EXPECT_EQ(right(find("field.name")), right(find("certSegments")));
    }
}

TEST_F(PanelTest, ProxyRowsOpenCheckAsTheTunnelDoesAndSaveKeepsThePasswordInTheKeychain) {
    VPNModel& m = open();
    showTab("settings");
    const QString id = m.activeId();
    auto* host = find<InputBox>("field.proxyHost");
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->isVisible()) << "no proxy: the rows are closed";
    auto* button = find<QAbstractButton>("profile.proxy");
    click(button);
    ASSERT_TRUE(host->isVisible());
    EXPECT_TRUE(button->isChecked());
    // Opening the rows also moves the focus to the host, so the user can type without another
    // click.
    EXPECT_TRUE(host->hasFocus());

    auto* error = find<QLabel>("field.proxyError");
    const auto type = [&](const char* field, const QString& text) {
        auto* box = find<InputBox>(field);
        click(box);
        box->selectAll();
        QTest::keyClicks(box, text);
    };
    // A box named by its label for screen readers; "Port" alone would not
    // say whose.
    const auto nameOf = [this](const char* field) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(find(field));
        // Without an accessible interface the lambda returns a marker text, so the comparison
        // fails with a message and the test does not crash.
        return a == nullptr ? std::string("<none>") : show(a->text(QAccessible::Name));
    };
    EXPECT_EQ(nameOf("field.proxyHost"), "Proxy");
    EXPECT_EQ(nameOf("field.proxyPort"), "Proxy port");

    struct Step {
        const char* field;
        QString text;
        const char* error; // nullptr: none shown
    };
    // The steps build on each other, as the fields keep what was typed before. A good host moves
    // the complaint on to the port, 65536 is one past the highest port, 3128 clears it, and a
    // password without a user brings up the next error until "bob" settles it.
    const Step steps[] = {
        {"field.proxyHost", QStringLiteral("http://proxy"), "The proxy host must be a plain host name or address"},
        {"field.proxyHost", QStringLiteral("proxy.lan"), "The proxy port is a number from 1 to 65535"},
        {"field.proxyPort", QStringLiteral("65536"), "The proxy port is a number from 1 to 65535"},
        {"field.proxyPort", QStringLiteral("3128"), nullptr},
        {"field.proxyPassword", QStringLiteral("proxy-secret-1"), "A proxy password needs a proxy user"},
        {"field.proxyUser", QStringLiteral("a:b"),
         "The proxy user may not contain \":\" or control characters, and is at most 256 bytes"},
        {"field.proxyUser", QStringLiteral("bob"), nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.field + (" = " + show(step.text)));
        type(step.field, step.text);
        EXPECT_EQ(error->isVisible(), step.error != nullptr);
        if (step.error != nullptr) {
            EXPECT_EQ(show(error->text()), step.error);
            // Save refuses with the same reason and stores nothing.
            click(find("profile.save"));
            EXPECT_EQ(show(m.toast()), step.error);
            // The proxy password has its own keychain entry, under proxyAccount(id), apart from
            // the profile's password under the plain id.
            EXPECT_FALSE(keychain_.items.contains(proxyAccount(id)));
        }
    }
    EXPECT_EQ(nameOf("field.proxyUser"), "Proxy user");
    EXPECT_EQ(nameOf("field.proxyPassword"), "Proxy password");
    EXPECT_EQ(find<InputBox>("field.proxyPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(show(m.active().proxyHost), "proxy.lan");
    EXPECT_EQ(show(m.active().proxyPort), "3128");
    EXPECT_EQ(show(m.active().proxyUser), "bob");

    click(find("profile.save"));
    EXPECT_EQ(show(m.toast()), "Profile saved");
    EXPECT_EQ(keychain_.items.value(proxyAccount(id)), QStringLiteral("proxy-secret-1"));
    QFile file(dir_.path() + QStringLiteral("/store.ini"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is searched as raw bytes. Finding the host shows that the profile really was
    // written, which gives the missing password its meaning.
    const QByteArray stored = file.readAll();
    EXPECT_TRUE(stored.contains("proxy.lan"));
    EXPECT_FALSE(stored.contains("proxy-secret-1"));

    // Another profile without a proxy closes the rows; back, they show
    // with the stored password.
    m.selectProfile(m.profiles()[1].id);
    EXPECT_FALSE(host->isVisible());
    EXPECT_FALSE(button->isChecked());
    // Coming back, the password can no longer come from typing in the field, as the switch to the
    // other profile lies between.
    m.selectProfile(id);
    EXPECT_TRUE(host->isVisible());
    EXPECT_EQ(show(find<InputBox>("field.proxyPassword")->text()), "proxy-secret-1");
}

TEST_F(PanelTest, ProxyRowsSpeakRussian) {
    setUiLang(Lang::ru);
    Profile office = makeProfile("Office");
    // The space makes the host invalid, so one launch covers both the rows opened by a stored
    // proxy and the error text in Russian.
    office.proxyHost = QStringLiteral("proxy lan");
    VPNModel& m = launch({office});
    m.setLang(Lang::ru);
    panel_ = std::make_unique<Panel>(m);
    panel_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
    showTab("settings");
    EXPECT_EQ(show(find<QAbstractButton>("profile.proxy")->text()), "HTTP-прокси");
    auto* host = find<InputBox>("field.proxyHost");
    EXPECT_TRUE(host->isVisible()) << "a stored proxy opens the rows";
    EXPECT_EQ(show(QAccessible::queryAccessibleInterface(host)->text(QAccessible::Name)), "Прокси");
    EXPECT_EQ(show(find<InputBox>("field.proxyPort")->accessibleName()), "Порт прокси");
    EXPECT_EQ(show(find<InputBox>("field.proxyPassword")->accessibleName()), "Пароль прокси");
    EXPECT_EQ(show(host->placeholderText()), "пусто = без прокси");
    EXPECT_EQ(show(find<QLabel>("field.proxyError")->text()), "Хост прокси должен быть простым именем или адресом");
}

TEST_F(PanelTest, DeleteDeletesAtOnce) {
    VPNModel& m = open();
    showTab("settings");
    // Kept before the click, because Lab moves from index 1 to 0 once Office, the active profile,
    // is gone.
    const QString lab = m.profiles()[1].id;
    click(find("profile.delete"));
    // Must hold before the next line may index the list.
    ASSERT_EQ(m.profiles().size(), 1);
    EXPECT_EQ(m.profiles()[0].id, lab);
    EXPECT_EQ(m.activeId(), lab);
    EXPECT_TRUE(dialogs_.openMessages.empty());
    EXPECT_EQ(show(find<Caption>("header.name")->fullText()), "Lab");
}

TEST_F(PanelTest, ALanguageChangeRelabelsTheTabs) {
    VPNModel& m = open();
    // Leaves the default tab, so the checks below can show that a language change keeps the chosen
    // tab and pane.
    showTab("log");
    m.setLang(Lang::ru);
    QCoreApplication::processEvents();
    auto* tab = find<TabButton>("tab.overview");
    EXPECT_EQ(show(tab->text()), "Обзор");
    EXPECT_TRUE(find<TabButton>("tab.log")->isCurrent());
    EXPECT_EQ(show(panel_->currentPane()->objectName()), "pane.log");
    EXPECT_EQ(show(find<StyledButton>("connect")->text()), "Подключить");
    m.setLang(Lang::en);
    QCoreApplication::processEvents();
    // Looked up again and not read through the earlier pointer, since a language change rebuilds
    // the tabs and the old button may be gone.
    EXPECT_EQ(show(find<TabButton>("tab.overview")->text()), "Overview");
}

TEST_F(PanelTest, CurrentTabBarAndBackgroundInTheirTokens) {
    open();
    auto* tab = find<TabButton>("tab.overview");
    ASSERT_TRUE(tab->isCurrent());
    const TabGeometry g = tabGeometry(tab->text(), tab->font());
    // The bar fills the last 2 pixels of the tab. In a tab 34 high its centre is at 33, and one
    // pixel up gives 32, a row surely inside the bar and off its lower edge.
    const QPoint bar = tab->mapTo(panel_.get(), g.bar.center().toPoint() - QPoint(0, 1));
    // Light comes again after dark, to show that the colours also change back.
    for (Theme theme : {Theme::light, Theme::dark, Theme::light}) {
        const Appearance a = theme == Theme::dark ? Appearance::dark : Appearance::light;
        SCOPED_TRACE(a == Appearance::dark ? "dark" : "light");
        use(theme);
        ASSERT_EQ(currentAppearance(), a);
        // Pixels are read at widget coordinates, which holds while the grab has one image pixel
        // per widget pixel.
        const QImage image = panel_->grab().toImage();
        EXPECT_EQ(QColor(image.pixel(bar)), T::accent.resolve(a));
        EXPECT_EQ(QColor(image.pixel(2, 2)), T::bg.resolve(a));
        // The scroll areas and the log card's inside let the surfaces
        // behind them show.
        model_->setTab(QStringLiteral("settings"));
        // A point near the bottom left corner, where the settings pane has no control and its
        // scroll area must let the background through.
        EXPECT_EQ(QColor(panel_->grab().toImage().pixel(4, panel_->height() - 4)), T::bg.resolve(a));
        model_->setTab(QStringLiteral("log"));
        const QWidget* text = find<LogView>("log.text")->viewport();
        // The log holds just its blank line, so 3 pixels above the lower edge there is no text to
        // disturb the colour.
        const QPoint inside = text->mapTo(panel_.get(), QPoint(text->width() / 2, text->height() - 3));
        EXPECT_EQ(QColor(panel_->grab().toImage().pixel(inside)), T::card.resolve(a));
        // The next round samples the bar at the overview tab, which has its accent colour while
        // that tab is the current one.
        model_->setTab(QStringLiteral("overview"));
    }
}

} // namespace
} // namespace tavro::app
