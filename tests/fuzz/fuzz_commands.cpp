// libFuzzer over the REST command parser: the first byte picks the parser,
// the rest is the request body. Whatever the bytes, a parser gives either a
// command within its ranges or an error naming the field, never both,
// never neither, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rest/commands.hpp"

namespace {

using namespace ptzd::rest;

template <class T, class Check>
void expect(const Parsed<T>& parsed, Check valid) {
    if (parsed.value.has_value() == !parsed.error.empty()) std::abort();
    if (parsed.value && !valid(*parsed.value)) std::abort();
}

bool lease_fits(const ptzd::Lease& lease, const Limits& limits) {
    return lease.length.count() >= 1 && lease.length <= limits.longest_lease;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Limits limits{std::chrono::milliseconds(1000), std::chrono::milliseconds(10000)};
    switch (data[0] % 6) {
    case 0:
        expect(parse_move(body, limits), [&](const MoveCommand& c) {
            return (!c.speed || (*c.speed >= 0 && *c.speed <= 100)) && lease_fits(c.lease, limits);
        });
        break;
    case 1:
        expect(parse_lens(body, limits), [&](const LensCommand& c) { return lease_fits(c.lease, limits); });
        break;
    case 2:
        expect(parse_preset_name(body), [](const PresetName& p) {
            return !p.name.empty() && p.name.size() <= longest_preset_name;
        });
        break;
    case 3:
        expect(parse_menu(body), [](const MenuCommand&) { return true; });
        break;
    case 4:
        expect(parse_login(body), [size](const Login& l) { return l.name.size() + l.password.size() < size; });
        break;
    default:
        expect(parse_nothing(body), [](const Nothing&) { return true; });
        break;
    }
    return 0;
}
