// The description and configuration records.
#include <termios.h>

#include <cstring>

#include "fixture.hpp"

namespace dorva::test {
namespace {

using RecordsTest = ModuleTest;

constexpr std::uint8_t untouched = 0xEE;

Bytes expected_info() {
    Bytes record(96, untouched);
    const auto put = [&](std::size_t at, const char* text) {
        std::memcpy(record.data() + at, text, std::strlen(text) + 1);
    };
    put(0, "P/T/Z Module");
    put(50, "1.00");
    put(60, "DORVA");
    return record;
}

Bytes expected_config() {
    const std::int32_t words[18] = {13, 48, 0, 4, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Bytes record(80, untouched);
    std::memcpy(record.data(), words, sizeof words);
    return record;
}

// Writes the texts with their zero bytes and not a byte more; twice gives
// the same bytes.
TEST_F(RecordsTest, InfoWritesTheThreeTextsOnly) {
    Bytes record(96, untouched);
    for (int call = 0; call < 2; ++call) {
        m.get_module_info(reinterpret_cast<ptz_module_info*>(record.data()));
        EXPECT_EQ(record, expected_info()) << "call " << call;
    }
}

TEST_F(RecordsTest, ConfigWritesEighteenWordsAndReturnsTheRecord) {
    Bytes record(80, untouched);
    auto* config = reinterpret_cast<ptz_module_config*>(record.data());
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(m.get_module_config(config), config);
        EXPECT_EQ(record, expected_config()) << "call " << call;
    }
    EXPECT_EQ(config->line_speed, static_cast<std::int32_t>(B9600));
    EXPECT_EQ(config->character_size, static_cast<std::int32_t>(CS8));
}

// Filling the records, at a real address or a null one, before and after
// binding: nothing is sent or printed, binding, speed code and menu mode
// stay as they were, and a null config gives null back.
TEST_F(RecordsTest, RecordsLeaveTheModuleStateAlone) {
    ptz_module_info info;
    ptz_module_config config;
    const auto fill_all = [&] {
        m.get_module_info(&info);
        EXPECT_EQ(m.get_module_config(&config), &config);
        m.get_module_info(nullptr);
        EXPECT_EQ(m.get_module_config(nullptr), nullptr);
    };
    StderrCapture err;
    fill_all();
    EXPECT_EQ(m.set_move(0), -1) << "still unbound";
    bind();
    m.set_speed(45);
    m.menu(1);
    line.drain();
    fill_all();
    EXPECT_EQ(line.drain(), Bytes{});
    EXPECT_EQ(err.text(), "");
    expect_speed_and_menu(m, line, 0x92, true);
}

}  // namespace
}  // namespace dorva::test
