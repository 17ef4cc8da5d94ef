#include "App/Strings.h"

#include "CaseName.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace tavro::app {
namespace {

// Prints QStrings readably in failure messages.
std::string show(const QString& s) { return s.toStdString(); }

struct ReferenceRow {
    int number = 0;
    QString english;
    QString russian;
};

// The reference copy of the Russian vocabulary: "number<TAB>english<TAB>russian"
// per line after a header line.
std::vector<ReferenceRow> readReference() {
    QFile file(QStringLiteral(TAVRO_APP_TEST_DATA "/ru_table.tsv"));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << show(file.fileName());
        return {};
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::vector<ReferenceRow> rows;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList cols = lines[i].split(QLatin1Char('\t'));
        if (cols.size() != 3) {
            ADD_FAILURE() << "malformed reference line " << i + 1 << ": " << show(lines[i]);
            continue;
        }
        rows.push_back({cols[0].toInt(), cols[1], cols[2]});
    }
    return rows;
}

// Every test starts and ends in English, the process's starting language.
class Strings : public testing::Test {
protected:
    void TearDown() override { setUiLang(Lang::en); }
};

TEST_F(Strings, StartsInEnglish) { EXPECT_EQ(uiLang(), Lang::en); }

TEST_F(Strings, TableEqualsTheReferenceEntryByEntry) {
    const std::vector<ReferenceRow> reference = readReference();
    const auto table = russianTable();
    ASSERT_EQ(reference.size(), 165u);
    ASSERT_EQ(table.size(), reference.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        EXPECT_EQ(reference[i].number, static_cast<int>(i + 1));
        EXPECT_EQ(show(table[i].english), show(reference[i].english));
        EXPECT_EQ(show(table[i].russian), show(reference[i].russian));
    }
}

TEST_F(Strings, EveryEntryTranslatesInRussianAndStaysInEnglish) {
    for (const ReferenceRow& row : readReference()) {
        SCOPED_TRACE(show(row.english));
        setUiLang(Lang::en);
        EXPECT_EQ(show(tr(row.english)), show(row.english));
        setUiLang(Lang::ru);
        EXPECT_EQ(show(tr(row.english)), show(row.russian));
    }
}

TEST_F(Strings, PatternsKeepExactlyOnePlaceholderInBothLanguages) {
    int patterns = 0;
    for (const ReferenceRow& row : readReference()) {
        SCOPED_TRACE(show(row.english));
        const qsizetype inEnglish = row.english.count(QLatin1String("%@"));
        EXPECT_LE(inEnglish, 1);
        EXPECT_EQ(row.russian.count(QLatin1String("%@")), inEnglish);
        patterns += static_cast<int>(inEnglish);
    }
    EXPECT_EQ(patterns, 11);
}

struct LookupCase {
    std::string name;
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
    QString text;
    QString english;
    QString russian;
};

class Lookup : public Strings, public testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, MatchesExactlyOrLeavesTheText) {
    const LookupCase& c = GetParam();
    setUiLang(Lang::en);
    EXPECT_EQ(show(tr(c.text)), show(c.english));
    setUiLang(Lang::ru);
    EXPECT_EQ(show(tr(c.text)), show(c.russian));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Lookup,
    testing::Values(
        LookupCase{"ServerName", QStringLiteral("vpn.example.com"), QStringLiteral("vpn.example.com"),
                   QStringLiteral("vpn.example.com")},
        LookupCase{"CertificateSummary", QStringLiteral("Example Root CA"), QStringLiteral("Example Root CA"),
                   QStringLiteral("Example Root CA")},
        LookupCase{"Empty", QString(), QString(), QString()},
        LookupCase{"CapitalEllipsis", QStringLiteral("Connecting…"), QStringLiteral("Connecting…"),
                   QStringLiteral("Подключение…")},
        LookupCase{"LowerEllipsis", QStringLiteral("connecting…"), QStringLiteral("connecting…"),
                   QStringLiteral("подключение…")},
        LookupCase{"ThreeDotsWhereTheKeyHasEllipsis", QStringLiteral("Connecting..."),
                   QStringLiteral("Connecting..."), QStringLiteral("Connecting...")},
        LookupCase{"ThreeDots", QStringLiteral("Check for Updates..."), QStringLiteral("Check for Updates..."),
                   QStringLiteral("Проверить обновления...")},
        LookupCase{"EllipsisWhereTheKeyHasThreeDots", QStringLiteral("Check for Updates…"),
                   QStringLiteral("Check for Updates…"), QStringLiteral("Check for Updates…")},
        LookupCase{"OtherCase", QStringLiteral("connected"), QStringLiteral("connected"),
                   QStringLiteral("connected")},
        LookupCase{"SurroundingSpace", QStringLiteral(" Connected"), QStringLiteral(" Connected"),
                   QStringLiteral(" Connected")},
        LookupCase{"SingleLetter", QStringLiteral("S"), QStringLiteral("S"), QStringLiteral("С")},
        LookupCase{"PatternUnformatted", QStringLiteral("Version %@ is available"),
                   QStringLiteral("Version %@ is available"), QStringLiteral("Доступна версия %@")},
        LookupCase{"OutsideTheTable", QStringLiteral("move the app to the Applications folder"),
                   QStringLiteral("move the app to the Applications folder"),
                   QStringLiteral("move the app to the Applications folder")}),
    test::CaseName{});

struct PatternCase {
    std::string name;
    friend void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
    QString pattern;
    QString argument;
    QString english;
    QString russian;
};

class Pattern : public Strings, public testing::WithParamInterface<PatternCase> {};

TEST_P(Pattern, TranslatesThenSubstitutes) {
    const PatternCase& c = GetParam();
    setUiLang(Lang::en);
    EXPECT_EQ(show(tr(c.pattern, c.argument)), show(c.english));
    setUiLang(Lang::ru);
    EXPECT_EQ(show(tr(c.pattern, c.argument)), show(c.russian));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Pattern,
    testing::Values(
        PatternCase{"ArgumentMoves", QStringLiteral("Version %@ is available"), QStringLiteral("2.4.1"),
                    QStringLiteral("Version 2.4.1 is available"), QStringLiteral("Доступна версия 2.4.1")},
        PatternCase{"QuotesBecomeGuillemets", QStringLiteral("Profile \"%@\" created"), QStringLiteral("Office"),
                    QStringLiteral("Profile \"Office\" created"), QStringLiteral("Профиль «Office» создан")},
        PatternCase{"ArgumentAtTheEnd", QStringLiteral("CA loaded: %@"), QStringLiteral("Corp Root"),
                    QStringLiteral("CA loaded: Corp Root"), QStringLiteral("Центр загружен: Corp Root")},
        PatternCase{"ArgumentIsNotTranslated", QStringLiteral("only CA %@"), QStringLiteral("Connected"),
                    QStringLiteral("only CA Connected"), QStringLiteral("только центр Connected")},
        PatternCase{"ArgumentHoldingAPlaceholder", QStringLiteral("only CA %@"), QStringLiteral("%@ x"),
                    QStringLiteral("only CA %@ x"), QStringLiteral("только центр %@ x")},
        PatternCase{"EmptyArgument", QStringLiteral("Installing version %@, the app will restart"), QString(),
                    QStringLiteral("Installing version , the app will restart"),
                    QStringLiteral("Устанавливается версия , приложение перезапустится")},
        PatternCase{"PatternOutsideTheTable", QStringLiteral("Hello %@"), QStringLiteral("there"),
                    QStringLiteral("Hello there"), QStringLiteral("Hello there")},
        PatternCase{"NoPlaceholder", QStringLiteral("Log saved"), QStringLiteral("x"), QStringLiteral("Log saved"),
                    QStringLiteral("Журнал сохранён")}),
    test::CaseName{});

TEST_F(Strings, LanguagesRoundTripTheirStoredForm) {
    struct Row {
        Lang lang;
        const char* raw;
        QString title;
    };
    const Row rows[] = {{Lang::en, "en", QStringLiteral("English")}, {Lang::ru, "ru", QStringLiteral("Русский")}};
    ASSERT_EQ(std::size(rows), allLangs.size());
    for (std::size_t i = 0; i < allLangs.size(); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allLangs[i], rows[i].lang) << "picker order";
        EXPECT_EQ(show(rawValue(rows[i].lang)), rows[i].raw);
        EXPECT_EQ(langFromRaw(QString::fromLatin1(rows[i].raw)), rows[i].lang);
        for (Lang ui : allLangs) {
            setUiLang(ui);
            EXPECT_EQ(show(title(rows[i].lang)), show(rows[i].title)) << "titles are never translated";
        }
    }
}

TEST_F(Strings, OtherStoredLanguagesAreUnknown) {
    for (const char* raw : {"de", "", "EN", "Ru", " en", "en ", "english", "русский"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(langFromRaw(QString::fromUtf8(raw)), std::nullopt);
    }
}

} // namespace
} // namespace tavro::app
