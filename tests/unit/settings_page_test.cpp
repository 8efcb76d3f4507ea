// The sidebar's settings modal against the settings table: every setting the
// modal shows has its control, its label and its label's text in both
// dictionaries, and the modal shows and sends nothing the table leaves out.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/fields.h"
#include "fakes/fakes.h"

namespace lumaret::config {
namespace {

// The page's files as plain text. The script is searched with patterns and never run, and the
// tests can damage a copy in memory without touching the files.
struct Page {
    std::string html;
    std::string js;
    std::string en;
    std::string vi;
};

// The text between `start` and the first `end` after it; empty when either
// is missing.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
    const size_t from = text.find(start);
    if (from == std::string::npos) {
        return {};
    }
    // The search for `end` begins after `start`, so the two may share characters. With "a{b}c",
    // "{" and "}", from is 1 and to is 3, which gives "b".
    const size_t to = text.find(end, from + start.size());
    return to == std::string::npos ? std::string()
                                   : text.substr(from + start.size(), to - from - start.size());
}

// The pattern must have a capture group, since the first group is what is collected. Repeated
// finds collapse into one entry.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        out.insert((*it)[1].str());
    }
    return out;
}

std::string attribute(const std::string& tag, const std::string& name) {
    std::smatch m;
    // The leading white space keeps "id" from matching the tail of a longer name such as data-id.
    // Values must be in double quotes, and a missing attribute looks the same as an empty one.
    const std::regex pattern("\\s" + name + "=\"([^\"]*)\"");
    return std::regex_search(tag, m, pattern) ? m[1].str() : std::string();
}

// Every way the page falls short of `fields`, one line each.
std::vector<std::string> page_problems(const Page& page, std::span<const SettingField> fields) {
    // The tests compare this list with ==, so the order is part of the result: controls without an
    // id, then each field's problems in table order, then undeclared controls, keys sent wrongly
    // and keys not sent, each of these in sorted order.
    std::vector<std::string> problems;
    auto problem = [&](std::string text) { problems.push_back(std::move(text)); };

    // The modal is taken to end at the first HTML comment after it, so a comment placed inside the
    // modal would cut off the controls below it. In the small page this is what keeps the help
    // modal's input out.
    const std::string modal = between(page.html, "<div id=\"settingsModal\"", "<!--");
    if (modal.empty()) {
        problem("the page has no settings modal");
        // Without the modal, each declared control and label would be reported too, so the one
        // cause is given alone.
        return problems;
    }
    // The modal's controls: form fields and segmented choices.
    std::set<std::string> controls;
    std::set<std::string> ids;
    // Closing tags do not match, because a word character must follow "<". A tag ends at its first
    // ">", so an attribute value may not contain one.
    const std::regex tag_pattern("<(\\w+)(\\s[^>]*)?>");
    for (std::sregex_iterator it(modal.begin(), modal.end(), tag_pattern), end; it != end; ++it) {
        const std::string name = (*it)[1].str();
        const std::string tag = (*it)[0].str();
        const std::string id = attribute(tag, "id");
        // Ids of all tags are kept, not just those of controls, because labels are looked up here
        // as well.
        ids.insert(id);
        // The added spaces make the class search match whole words: "segmented" is found first,
        // last or alone in the list, but not as part of a longer class name.
        const std::string cls = " " + attribute(tag, "class") + " ";
        if (name == "input" || name == "select" || name == "textarea" ||
            cls.find(" segmented ") != std::string::npos) {
            // Such a control cannot be matched to a field, so the field that declares it is
            // reported as well. That is why removing one id in the small page yields two problems.
            if (id.empty()) {
                problem("a <" + name + "> in the settings modal has no id");
            } else {
                controls.insert(id);
            }
        }
    }

    // The first "];" closes the outer list, since the inner pairs end in "]," or in a bracket
    // followed by a line break.
    const std::string texts = between(page.js, "const STATIC_TEXTS = [", "];");
    std::set<std::pair<std::string, std::string>> text_pairs;
    const std::regex pair_pattern(R"(\[\s*'(\w+)'\s*,\s*'(\w+)'\s*\])");
    for (std::sregex_iterator it(texts.begin(), texts.end(), pair_pattern), end; it != end; ++it) {
        text_pairs.emplace((*it)[1].str(), (*it)[2].str());
    }
    // The function ends at a closing brace alone in the first column, so braces inside the body
    // have to stay indented.
    const std::string open = between(page.js, "function openSettingsModal() {", "\n}\n");
    const std::string save =
        between(between(page.js, "function saveSettings() {", "\n}\n"), "settings: {", "}");
    // A key is a word before a colon that follows the start, a line break, "{" or a comma.
    // "stable_user_agent: false, sidebar_collapsed: true" gives both names, while a value such as
    // $('setCloseTray').checked gives none.
    const std::set<std::string> sent = matches(save, std::regex(R"((?:^|\n|\{|,)\s*(\w+)\s*:)"));
    if (open.empty() || save.empty()) {
        problem("sidebar.js has no openSettingsModal or no saveSettings payload");
    }
    // With exceptions off, broken JSON gives a discarded value that is not an object. Each
    // labelled field then reports its text as missing instead of the test ending in a throw.
    const auto en = nlohmann::json::parse(page.en, nullptr, false);
    const auto vi = nlohmann::json::parse(page.vi, nullptr, false);

    std::set<std::string> declared;
    std::set<std::string> sendable;
    for (const SettingField& field : fields) {
        const std::string name(field.name);
        const SettingControl& c = field.control;
        // Optional fields count as well as required ones: the modal has to send both kinds, even
        // where the field has no control of its own.
        if (field.update != InUpdate::No) {
            sendable.insert(name);
        }
        if (!c.element.empty()) {
            const std::string element(c.element);
            declared.insert(element);
            if (!controls.contains(element)) {
                problem(name + ": no control " + element + " in the settings modal");
            }
            // The quotes are part of the search, so an id that is merely the beginning of a longer
            // one does not count.
            if (open.find("'" + element + "'") == std::string::npos) {
                problem(name + ": openSettingsModal does not set " + element);
            }
            // The function has to read the stored settings through a variable called `s`. The word
            // boundaries keep s.theme from being satisfied by a longer member name.
            if (!std::regex_search(open, std::regex("\\bs\\." + name + "\\b"))) {
                problem(name + ": the modal does not show the stored value");
            }
        }
        if (!c.label.empty()) {
            const std::string label(c.label);
            const std::string key(c.text_key);
            if (!ids.contains(label)) {
                problem(name + ": no label " + label + " in the settings modal");
            }
            if (!text_pairs.contains({label, key})) {
                problem(name + ": STATIC_TEXTS does not give " + label + " the text " + key);
            }
            // Pointers are used so that the message can tell the two dictionaries apart by
            // address.
            for (const auto* dictionary : {&en, &vi}) {
                if (!dictionary->is_object() || !dictionary->contains(key)) {
                    problem(name + ": the text " + key + " is missing from the " +
                            (dictionary == &en ? "English" : "Vietnamese") + " dictionary");
                }
            }
        }
    }
    // From here the comparison runs from the page back to the table, which catches what the loop
    // over the fields cannot: things the page has and the table does not.
    for (const std::string& id : controls) {
        if (!declared.contains(id)) {
            problem("the settings modal's control " + id + " is no declared setting");
        }
    }
    for (const std::string& key : sent) {
        if (!sendable.contains(key)) {
            problem("saveSettings sends " + key + ", which the modal may not change");
        }
    }
    for (const std::string& key : sendable) {
        if (!sent.contains(key)) {
            problem("saveSettings does not send " + key);
        }
    }
    return problems;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

// ---- a small page and table, to show what each check catches ----

constexpr SettingField kFixtureFields[] = {
    {"sidebar_collapsed", &AppSettings::sidebar_collapsed, InUpdate::No, {}},
    {"close_to_tray",
     &AppSettings::close_to_tray,
     InUpdate::Required,
     {"setCloseTray", "lblCloseTray", "close_tray"}},
    {"theme", &AppSettings::theme, InUpdate::Required, {"segTheme", "lblTheme", "theme"}},
    {"stable_user_agent", &AppSettings::stable_user_agent, InUpdate::Optional, {}},
};

Page fixture_page() {
    // This page must satisfy kFixtureFields completely. It also holds things that have to be
    // tolerated: a text pair for the Save button, which is no setting, and an input outside the
    // modal.
    return Page{
        R"(<div id="settingsModal" class="modal-backdrop">
  <strong id="lblTheme">Theme</strong>
  <div id="segTheme" class="segmented"><button class="seg-btn" data-val="auto">Auto</button></div>
  <strong id="lblCloseTray">Minimize</strong>
  <label class="switch"><input id="setCloseTray" type="checkbox"></label>
  <button id="btnSetSave" class="btn">Save</button>
</div>
<!-- Help -->
<div id="helpModal"><input id="elsewhere"></div>
)",
        R"(const STATIC_TEXTS = [
  ['lblTheme', 'theme'], ['lblCloseTray', 'close_tray'], ['btnSetSave', 'save']
];
function openSettingsModal() {
  const s = settingsOf(appState);
  markSegment('segTheme', textOr(s.theme, 'auto'));
  $('setCloseTray').checked = s.close_to_tray === true;
}
function saveSettings() {
  post({
    action: 'save_settings',
    settings: {
      theme: themeDraft,
      close_to_tray: $('setCloseTray').checked,
      stable_user_agent: false
    }
  });
}
$('segTheme').querySelectorAll('.seg-btn');
)",
        R"({"theme": "Theme", "close_tray": "Minimize", "save": "Save"})",
        R"({"theme": "Giao diện", "close_tray": "Thu nhỏ", "save": "Lưu"})"};
}

// Changes the first occurrence and fails if there is none, so a case whose text no longer appears
// in the page cannot pass unnoticed. The assertion leaves this function only; the caller carries
// on.
void replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(SettingsPage, EachCheckCatchesItsFaultInASmallPage) {
    // With a clean start proved, the problems in each case below come from that case's replacement
    // alone.
    ASSERT_EQ(page_problems(fixture_page(), kFixtureFields), std::vector<std::string>{});
    struct Case {
        const char* what;
        // A pointer to member, so that each case can name which of the page's texts it damages.
        std::string Page::*file;
        std::string from;
        std::string to;
        std::vector<std::string> expected;
    };
    // Each replacement breaks one thing and leaves the rest valid. Dropping
    // "$('setCloseTray').checked = " still leaves s.close_to_tray in the function, so the control
    // is reported as not set but the stored value still counts as shown.
    const Case cases[] = {
        {"a control's id gone",
         &Page::html,
         R"( id="setCloseTray")",
         "",
         {"a <input> in the settings modal has no id",
          "close_to_tray: no control setCloseTray in the settings modal"}},
        {"a control renamed",
         &Page::html,
         R"(id="setCloseTray")",
         R"(id="setTray")",
         {"close_to_tray: no control setCloseTray in the settings modal",
          "the settings modal's control setTray is no declared setting"}},
        {"an undeclared control",
         &Page::html,
         "<button id=\"btnSetSave\"",
         "<select id=\"setExtra\"></select><button id=\"btnSetSave\"",
         {"the settings modal's control setExtra is no declared setting"}},
        {"a label gone",
         &Page::html,
         R"(<strong id="lblTheme">)",
         "<strong>",
         {"theme: no label lblTheme in the settings modal"}},
        {"a label without its text",
         &Page::js,
         "['lblCloseTray', 'close_tray']",
         "['lblCloseTray', 'close']",
         {"close_to_tray: STATIC_TEXTS does not give lblCloseTray the text close_tray"}},
        {"a text missing in one language",
         &Page::vi,
         R"("close_tray": "Thu nhỏ",)",
         "",
         {"close_to_tray: the text close_tray is missing from the Vietnamese dictionary"}},
        {"a control the modal does not set",
         &Page::js,
         "$('setCloseTray').checked = ",
         "",
         {"close_to_tray: openSettingsModal does not set setCloseTray"}},
        {"a stored value not shown",
         &Page::js,
         "s.theme",
         "s.colour",
         {"theme: the modal does not show the stored value"}},
        {"a setting not sent",
         &Page::js,
         "      theme: themeDraft,\n",
         "",
         {"saveSettings does not send theme"}},
        {"a host-only setting sent",
         &Page::js,
         "stable_user_agent: false",
         "stable_user_agent: false, sidebar_collapsed: true",
         {"saveSettings sends sidebar_collapsed, which the modal may not change"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page = fixture_page();
        replace(page.*c.file, c.from, c.to);
        EXPECT_EQ(page_problems(page, kFixtureFields), c.expected);
    }
}

// ---- the shipped page against the program's table ----

Page shipped_page() {
    // The files are read from the source tree, so an edit to the page is tested without installing
    // anything.
    const auto dir = std::filesystem::path(LUMARET_SOURCE_DIR) / "src/sidebar/page";
    return Page{testing::read_file(dir / "sidebar.html"), testing::read_file(dir / "sidebar.js"),
                testing::read_file(dir / "i18n_en.json"), testing::read_file(dir / "i18n_vi.json")};
}

TEST(SettingsPage, TheShippedModalShowsAndSendsExactlyTheDeclaredSettings) {
    const Page page = shipped_page();
    const auto problems = page_problems(page, setting_fields());
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(SettingsPage, ACopyOfTheShippedPageWithoutADeclaredIdOrTextFails) {
    size_t checked = 0;
    for (const SettingField& field : setting_fields()) {
        SCOPED_TRACE(std::string(field.name));
        const SettingControl& c = field.control;
        if (!c.element.empty()) {
            Page page = shipped_page();
            // The leading space belongs to the pattern, so the attribute is removed whole and the
            // tag stays well formed.
            replace(page.html, " id=\"" + std::string(c.element) + "\"", "");
            // Here it is enough that something is reported; the small page above pins down the
            // exact messages.
            EXPECT_FALSE(page_problems(page, setting_fields()).empty());
            ++checked;
        }
        if (!c.label.empty()) {
            for (std::string Page::*dictionary : {&Page::en, &Page::vi}) {
                Page page = shipped_page();
                // The key is renamed rather than deleted, so the dictionary remains valid JSON and
                // the missing text is the one thing wrong.
                replace(page.*dictionary, "\"" + std::string(c.text_key) + "\":", "\"gone\":");
                EXPECT_FALSE(page_problems(page, setting_fields()).empty());
            }
            Page page = shipped_page();
            replace(page.html, " id=\"" + std::string(c.label) + "\"", "");
            EXPECT_FALSE(page_problems(page, setting_fields()).empty());
        }
    }
    // Also proves that the loop did not pass by finding nothing to check. A setting that gains or
    // loses a control in the table needs this number changed.
    EXPECT_EQ(checked, 12u);  // the controls of the modal
}

}  // namespace
}  // namespace lumaret::config
