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

TEST_F(RecordsTest, NullRecordWritesNothing) {
    m.get_module_info(nullptr);
    EXPECT_EQ(m.get_module_config(nullptr), nullptr);
}

// Filling the records before and after binding leaves speed, menu mode and
// binding as they were, and sends nothing.
TEST_F(RecordsTest, RecordsLeaveTheModuleStateAlone) {
    ptz_module_info info;
    ptz_module_config config;
    m.get_module_info(&info);
    m.get_module_config(&config);
    EXPECT_EQ(m.set_move(0), -1) << "still unbound";
    bind();
    m.set_speed(45);
    m.menu(1);
    line.drain();
    m.get_module_info(&info);
    m.get_module_config(&config);
    EXPECT_EQ(line.drain(), Bytes{});
    EXPECT_EQ(m.set_move(0x9), 1);
    EXPECT_EQ(m.set_move(0x4), 1);
    EXPECT_EQ(line.drain(), concat({{3, 0x00, 0x06}, {3, 0x02, 0x92}}));
}

}  // namespace
}  // namespace dorva::test
