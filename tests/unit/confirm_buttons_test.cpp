/*
 * Checks which cancel and accept labels confirm_buttons gives for a question's text and an
 * interface language flag. One test takes the questions from the page's own dictionary files, so
 * rewording one there without matching it in confirm_buttons fails here; the other passes literal
 * texts that must fall back to general labels.
 */
#include "sidebar/confirm_buttons.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fakes.h"

namespace lumaret {
namespace {

const std::filesystem::path kPageDir =
    std::filesystem::path(LUMARET_SOURCE_DIR) / "src/sidebar/page";

// With exceptions off, malformed JSON comes back as a discarded value, not an object, so the
// caller's is_object check catches it.
nlohmann::json dictionary(const std::string& language) {
    return nlohmann::json::parse(testing::read_file(kPageDir / ("i18n_" + language + ".json")),
                                 nullptr, /*allow_exceptions=*/false);
}

// Every question the page asks, as its dictionaries word it now, gets the
// buttons written for it.
TEST(ConfirmButtons, ThePagesQuestionsGetTheirOwnAnswers) {
    struct Case {
        std::string language;
        std::string key;
        std::string cancel;
        std::string accept;
    };
    const std::vector<Case> cases = {
        {"en", "confirm_del", "Cancel", "Remove"},
        {"en", "del_data_q", "Keep Folder", "Delete Folder"},
        {"vi", "confirm_del", "Hủy", "Xóa"},
        {"vi", "del_data_q", "Giữ lại", "Xóa dữ liệu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + " " + c.key);
        const auto dict = dictionary(c.language);
        ASSERT_TRUE(dict.is_object());
        // Must come before the lookups below: operator[] on a const json has no defined result for
        // a missing key.
        ASSERT_TRUE(dict.contains(c.key) && dict[c.key].is_string());
        // The interface language does not matter: the question has one.
        for (bool vietnamese : {false, true}) {
            const auto buttons =
                sidebar::confirm_buttons(dict[c.key].get<std::string>(), vietnamese);
            EXPECT_EQ(buttons.cancel, c.cancel);
            EXPECT_EQ(buttons.accept, c.accept);
        }
    }
}

TEST(ConfirmButtons, AnyOtherQuestionGetsPlainAnswersInTheInterfaceLanguage) {
    // The second and third texts differ only in capitals and the question mark; neither may get
    // the "Remove" label.
    for (const std::string question : {"", "Remove this workspace from Lumaret Web",
                                       "remove this workspace from lumaret web?", "Sure?"}) {
        SCOPED_TRACE(question);
        const auto en = sidebar::confirm_buttons(question, false);
        EXPECT_EQ(en.cancel, "Cancel");
        EXPECT_EQ(en.accept, "OK");
        const auto vi = sidebar::confirm_buttons(question, true);
        EXPECT_EQ(vi.cancel, "Hủy");
        EXPECT_EQ(vi.accept, "Đồng ý");
    }
}

}  // namespace
}  // namespace lumaret
