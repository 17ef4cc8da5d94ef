#pragma once

// The interface speaks English and Russian. Every visible text is written
// in English where it is shown and passed through `tr` when it is drawn;
// `tr` gives the Russian text from one fixed table when the interface
// language is Russian and the table has the text, else the text itself.
// Texts compare exactly: case, punctuation, "…" and "..." all count.
//
// Inside a QObject subclass call it as `app::tr`: the unqualified name
// there is QObject's own.

#include <QString>

#include <array>
#include <optional>
#include <span>

namespace tavro::app {

enum class Lang { en, ru };

// Every language, in the order the language picker lists them.
inline constexpr std::array<Lang, 2> allLangs{Lang::en, Lang::ru};

// The stored form: "en", "ru".
QString rawValue(Lang lang);
// The language whose stored form is `raw`; nothing for any other text.
std::optional<Lang> langFromRaw(const QString& raw);
// The language's own name ("English", "Русский"), never translated.
QString title(Lang lang);

// The process-wide interface language, `en` at start; main thread only.
Lang uiLang();
void setUiLang(Lang lang);

// tr translates `english` into the interface language by exact match. It
// never fails; in English it returns `english` without touching the table.
QString tr(const QString& english);
// tr of a pattern holding one "%@", then `argument` put in its place (the
// first "%@" only, so an argument holding "%@" stays as it is).
QString tr(const QString& pattern, const QString& argument);

// One entry of the Russian table.
struct Translation {
    QString english;
    QString russian;
};

// The whole Russian table in its fixed order. Built once on first use
// (safe from any thread) and kept for the life of the process.
std::span<const Translation> russianTable();

} // namespace tavro::app
