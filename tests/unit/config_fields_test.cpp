/*
 * Runs every row of the settings table through the JSON writer and reader, so a new row is covered
 * without a new test. A row pairs a key name with a member pointer, and change() goes through that
 * pointer to alter one setting without knowing which it is. The tests then check that the row's
 * own key changes, that the value survives writing and reading, that the keys keep the table's
 * order, and that a wrong type is refused by its path.
 */
#include "config/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/json.h"
#include "util/overloaded.h"

namespace lumaret::config {
namespace {

// Moves the row's setting off its default, to a value that is hard to write
// or read back (limits, escapes, non-ASCII).
void change(const SettingField& field, AppSettings& s) {
    // Each branch gives a value that differs from the one it found, whatever the default is: a
    // flag flips, a text grows, and the largest number becomes 0. A row with a new member type
    // does not compile until it gets a branch here.
    std::visit(Overloaded{
                   [&](bool AppSettings::*m) { s.*m = !(s.*m); },
                   [&](uint32_t AppSettings::*m) { s.*m = s.*m == UINT32_MAX ? 0 : UINT32_MAX; },
                   [&](std::string AppSettings::*m) { s.*m += "-\"Đổi\"\t/"; },
                   [&](std::optional<std::string> AppSettings::*m) {
                       if (s.*m) {
                           (s.*m).reset();
                       } else {
                           s.*m = "/home/user/Sao lưu \"1\"";
                       }
                   },
                   [&](std::optional<WindowBounds> AppSettings::*m) {
                       if (s.*m) {
                           (s.*m).reset();
                       } else {
                           // The smallest x and the largest height sit at the ends of their
                           // integer types, where a reader with too narrow a range would fail.
                           s.*m = WindowBounds{INT32_MIN, 9, 1024, UINT32_MAX, true};
                       }
                   },
               },
               field.member);
}

std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const SettingField& field : setting_fields()) {
        names.emplace_back(field.name);
    }
    return names;
}

// The ordered JSON type keeps keys as they were written. The plain type sorts them, which would
// hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

TEST(ConfigFields, EveryRowRoundTripsAloneOffItsDefault) {
    const nlohmann::ordered_json defaults = settings_to_json(AppSettings{});
    for (const SettingField& field : setting_fields()) {
        const std::string name(field.name);
        AppConfig config;
        change(field, config.settings);
        // Without a real change the rest of the loop would prove nothing about this row.
        ASSERT_NE(config.settings, AppSettings{}) << name;

        // Only this row's key is written differently.
        const nlohmann::ordered_json written = settings_to_json(config.settings);
        std::set<std::string> differing;
        for (const auto& item : written.items()) {
            // The presence check must come first, because at() throws for a key that is missing.
            if (!defaults.contains(item.key()) || defaults.at(item.key()) != item.value()) {
                differing.insert(item.key());
            }
        }
        // Comparing whole sets also catches two rows that point at the same member, as both keys
        // would then differ.
        EXPECT_EQ(differing, std::set<std::string>{name});

        auto parsed = parse_config_json(config_to_json(config));
        ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error();
        EXPECT_EQ(*parsed, config) << name << ": " << config_to_json(*parsed);
    }
}

TEST(ConfigFields, WrittenSettingsAreExactlyTheTableInOrder) {
    // The changes pile up, so here every setting is off its default. Together with the untouched
    // settings this covers optional values both empty and set, and the key must be written in
    // either state.
    AppSettings changed;
    for (const SettingField& field : setting_fields()) {
        change(field, changed);
    }
    for (const AppSettings& settings : {AppSettings{}, changed}) {
        EXPECT_EQ(keys_of(settings_to_json(settings)), table_names());
        // The whole file carries the same object.
        AppConfig config;
        config.settings = settings;
        const auto file = nlohmann::ordered_json::parse(config_to_json(config));
        EXPECT_EQ(keys_of(file.at("settings")), table_names());
    }
}

TEST(ConfigFields, EveryRowRefusesAWrongTypeByItsPath) {
    for (const SettingField& field : setting_fields()) {
        const std::string name(field.name);
        // An empty array suits no kind of row, neither flag, number, text nor window bounds. For
        // "theme" the text is {"accounts":[],"settings":{"theme":[]}}, and the error must contain
        // "settings.theme" in quotes, followed by "must be".
        auto parsed = parse_config_json(R"({"accounts":[],"settings":{")" + name + R"(":[]}})");
        ASSERT_FALSE(parsed.ok()) << name;
        EXPECT_NE(parsed.error().find("\"settings." + name + "\" must be"), std::string::npos)
            << name << ": " << parsed.error();
    }
}

}  // namespace
}  // namespace lumaret::config
