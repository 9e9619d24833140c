// The table of protocol families, as hosts use it: the row is chosen by
// the protocol a module names in its description record, and it holds
// what that module does on the line. A protocol of no row is refused.
#include <cstring>
#include <string>

#include "families.hpp"
#include "fixture.hpp"

namespace dorva::test {
namespace {

TEST_F(ModuleTest, TheDescriptionRecordChoosesTheRowOfWhatTheModuleWrites) {
    ptz_module_info info{};
    m.get_module_info(&info);
    std::string error;
    const host::Family* family = host::family_of(info, error);
    ASSERT_NE(family, nullptr) << error;
    EXPECT_STREQ(family->protocol, "DORVA");
    EXPECT_LE(family->frame_size, host::longest_frame);
    bind();
    // A movement and each stop are one frame of the row's size.
    ASSERT_EQ(m.set_move(PTZ_MOVE_UP), 1);
    EXPECT_EQ(line.drain().size(), family->frame_size);
    ASSERT_EQ(m.set_move(PTZ_MOVE_STOP), 1);
    const Bytes movement_stop = line.drain();
    ASSERT_EQ(m.set_control(0), 1);
    const Bytes lens_stop = line.drain();
    EXPECT_EQ(movement_stop.size(), family->frame_size);
    EXPECT_EQ(family->one_stop, movement_stop == lens_stop);
    // Its decoder reads the module's frames.
    const auto decoded = family->decode(movement_stop, 3);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].meaning.text, "camera 3: stop");
}

TEST(Families, AProtocolOfNoRowIsRefusedAndNamed) {
    struct Case {
        const char* what;
        std::string field;  // the protocol field's bytes, up to its 16
        const char* protocol;  // the row chosen; null: refused
        std::string said;
    };
    const std::string refused = "the module speaks the protocol \"";
    const std::string knows = "\", which this host does not know (it knows DORVA)";
    const Case cases[] = {
        {"its own", std::string("DORVA\0", 6), "DORVA", ""},
        {"bytes behind the zero are not the protocol's", std::string("DORVA\0PELCO", 11), "DORVA", ""},
        {"another", std::string("PELCO-D\0", 8), nullptr, refused + "PELCO-D" + knows},
        {"another case", std::string("dorva\0", 6), nullptr, refused + "dorva" + knows},
        {"a longer name", std::string("DORVA2\0", 7), nullptr, refused + "DORVA2" + knows},
        {"none", std::string("\0", 1), nullptr, refused + knows},
        // No zero in the field: it ends at its width; what cannot be
        // printed is shown escaped.
        {"the whole field", std::string("A\"B\\C\x01\xFF") + std::string(9, 'x'), nullptr,
         refused + "A\\x22B\\x5CC\\x01\\xFF" + std::string(9, 'x') + knows},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ptz_module_info info;
        std::memset(&info, 'Z', sizeof info);  // past the field: not read
        std::memcpy(info.protocol, test.field.data(), std::min(test.field.size(), sizeof info.protocol));
        std::string error;
        const host::Family* family = host::family_of(info, error);
        if (test.protocol != nullptr) {
            ASSERT_NE(family, nullptr) << error;
            EXPECT_STREQ(family->protocol, test.protocol);
        } else {
            EXPECT_EQ(family, nullptr);
            EXPECT_EQ(error, test.said);
        }
    }
}

}  // namespace
}  // namespace dorva::test
