/*
 * Simulates a camera head over time and renders the picture it would see. Orders decoded from a
 * burst set drive directions, a scan flag or a preset to travel to, and at() carries the pose
 * forward under them to a given time. An order is applied only after the pose has been brought up
 * to the order's own time, so the earlier motion is not lost. draw() paints the scene, menu,
 * status line and mark in that order, later layers overwriting earlier ones. read_mark() undoes
 * the encoding of draw_mark(), so the two must change together.
 */
#include "virtual_camera.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

using Kind = Order::Kind;

namespace {

double wrap360(double degrees) {
    // fmod keeps the sign of its first argument, so -30 stays -30 here and becomes 330 below.
    double d = std::fmod(degrees, 360.0);
    return d < 0 ? d + 360.0 : d;
}

// From a toward b by at most step; pan goes the short way round.
double toward(double a, double b, double step) {
    // Returning b itself avoids overshoot and lands exactly, which the == tests on pan and tilt in
    // advance() rely on.
    if (std::fabs(b - a) <= step) return b;
    return a + (b > a ? step : -step);
}
double pan_toward(double a, double b, double step) {
    // The offset of 540 keeps the dividend positive for angles in [0, 360), and diff falls in
    // [-180, 180). From 350 to 10: -340 + 540 = 200, less 180 is 20, so it turns right through 0.
    double diff = std::fmod(b - a + 540.0, 360.0) - 180.0;
    if (std::fabs(diff) <= step) return b;
    return wrap360(a + (diff > 0 ? step : -step));
}

}  // namespace

void VirtualCamera::receive(const std::vector<std::uint8_t>& burst, double t) {
    for (const DecodedFrame& frame : decode_burst(burst, address_)) {
        if (frame.meaning.camera == address_) obey(frame.meaning.order, t);
    }
}

void VirtualCamera::obey(const Order& order, double t) {
    // Motion up to t still runs under the old directions; changing them first would apply the new
    // order to time already past.
    at(t);
    // Ends every kind of motion but keeps the pose, the speed level and the menu state.
    const auto halt = [this] {
        pan_dir_ = tilt_dir_ = zoom_dir_ = focus_dir_ = iris_dir_ = 0;
        pose_.scanning = false;
        target_.reset();
    };
    switch (order.kind) {
        case Kind::none: break;
        case Kind::move:
            if (pose_.menu) {  // the stick walks the menu
                // Positive tilt goes up the list. Adding menu_rows before the remainder keeps it
                // from going negative: row 0 with tilt 1 gives (0 + 6 - 1) % 6 = 5, the last row.
                if (order.tilt != 0) pose_.menu_row = (pose_.menu_row + menu_rows - order.tilt) % menu_rows;
                break;
            }
            // A move replaces a scan or recall, but zoom, focus and iris drives keep running.
            pose_.scanning = false;
            target_.reset();
            pan_dir_ = order.pan;
            tilt_dir_ = order.tilt;
            // The level indexes pan_speed_of_level in advance(), so it must stay within its eight
            // entries.
            level_ = std::clamp(order.level, 0, 7);
            break;
        case Kind::stop: halt(); break;
        // A lens drive runs on until halt() or the opposite order, and starting one leaves the
        // other drives alone.
        case Kind::zoom_in: zoom_dir_ = 1; break;
        case Kind::zoom_out: zoom_dir_ = -1; break;
        case Kind::focus_near: focus_dir_ = -1; break;
        case Kind::focus_far: focus_dir_ = 1; break;
        case Kind::iris_open: iris_dir_ = 1; break;
        case Kind::iris_close: iris_dir_ = -1; break;
        case Kind::autoscan:
            halt();
            pose_.scanning = true;
            break;
        case Kind::menu_on:
            // A repeated menu_on changes nothing, so the marked row is kept.
            if (!pose_.menu) {
                halt();
                pose_.menu = true;
                pose_.menu_row = 0;
            }
            break;
        case Kind::menu_off: pose_.menu = false; break;
        case Kind::recall:
            // A preset never stored is ignored, and whatever motion is under way continues.
            if (const auto it = presets_.find(order.preset); it != presets_.end()) {
                // halt() clears target_, so it has to come before the new target is set.
                halt();
                target_ = it->second;
            }
            break;
        case Kind::store: {
            // The copy is the pose at this moment, even in mid-motion; storing does not stop the
            // head.
            Pose kept = pose_;
            kept.menu = false;
            kept.scanning = false;
            presets_[order.preset] = kept;
            break;
        }
    }
    // No time passes in this second call; it refreshes pose_.moving for the directions just set.
    at(t);
}

const Pose& VirtualCamera::at(double t) {
    // A t at or before now_ moves nothing, so time never runs backwards. The returned reference
    // shows later changes too; copy the pose to keep a snapshot.
    if (t > now_) advance(t - now_);
    now_ = std::max(now_, t);
    pose_.moving = pan_dir_ != 0 || tilt_dir_ != 0 || zoom_dir_ != 0 || focus_dir_ != 0 || iris_dir_ != 0 ||
                   pose_.scanning || target_.has_value();
    return pose_;
}

// Applies the whole interval in one step: manual drives first, then the scan, then the pull toward
// a recalled preset. At level 3, half a second pans 20 * 0.5 = 10 degrees.
void VirtualCamera::advance(double dt) {
    // A wider view pans slower on screen: the speed is the head's, in
    // degrees, as a dome's is.
    const double speed = pan_speed_of_level[level_];
    pose_.pan = wrap360(pose_.pan + pan_dir_ * speed * dt);
    pose_.tilt = std::clamp(pose_.tilt + tilt_dir_ * speed * dt, tilt_lowest, tilt_highest);
    if (pose_.scanning) pose_.pan = wrap360(pose_.pan + scan_speed * dt);
    // Zoom moves linearly in its logarithm, so equal times give equal ratios: from 1 to 2 takes 1
    // / 1.5, about 0.67 seconds, and so does 2 to 4.
    const double zoom_log = std::log2(pose_.zoom) + zoom_dir_ * zoom_doublings_per_second * dt;
    pose_.zoom = std::clamp(std::exp2(zoom_log), 1.0, zoom_longest);
    pose_.focus = std::clamp(pose_.focus + focus_dir_ * focus_per_second * dt, -1.0, 1.0);
    pose_.iris = std::clamp(pose_.iris + iris_dir_ * iris_per_second * dt, -1.0, 1.0);
    if (target_) {
        // Each axis travels at its own rate and may arrive before the others; the zoom's step of 4
        // * dt is in doublings, not in zoom factor.
        const double step = recall_speed * dt;
        pose_.pan = pan_toward(pose_.pan, target_->pan, step);
        pose_.tilt = toward(pose_.tilt, target_->tilt, step);
        pose_.zoom = std::exp2(toward(std::log2(pose_.zoom), std::log2(target_->zoom), 4 * dt));
        pose_.focus = toward(pose_.focus, target_->focus, 2 * dt);
        pose_.iris = toward(pose_.iris, target_->iris, 2 * dt);
        if (pose_.pan == target_->pan && pose_.tilt == target_->tilt && pose_.zoom == target_->zoom &&
            pose_.focus == target_->focus && pose_.iris == target_->iris) {
            target_.reset();
        }
    }
}

// The picture.

namespace {

// Clamping has to precede the cast, because converting an out-of-range double to an 8-bit integer
// is undefined.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// A number from 0 to 1 that looks random, the same for the same n.
double noise(int n) {
    // Unsigned arithmetic wraps by definition, so negative n is fine too. The low 16 bits over
    // 65536 give a value from 0 to just under 1.
    std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761U;
    h ^= h >> 15;
    h *= 2246822519U;
    h ^= h >> 13;
    return (h & 0xFFFFU) / 65536.0;
}

// The skyline's height above the horizon at a direction, in degrees.
double skyline(double azimuth, int& block) {
    // Each block is 6 degrees wide, so azimuths in [0, 360) give 0 to 59, with heights from 2 to
    // just under 16 degrees. look() reuses the block number for walls and windows.
    block = static_cast<int>(std::floor(azimuth / 6.0));
    return 2.0 + 14.0 * noise(block);
}

// A colour per 45 degrees, as (U, V).
void sector_colour(double azimuth, std::uint8_t& u, std::uint8_t& v) {
    static constexpr std::uint8_t colours[8][2] = {{90, 200}, {60, 160}, {80, 100}, {110, 70},
                                                   {160, 80}, {200, 110}, {180, 170}, {140, 200}};
    const int s = static_cast<int>(azimuth / 45.0) & 7;
    u = colours[s][0];
    v = colours[s][1];
}

// Blurs rows, then columns, with a running sum, so the cost per pixel does not grow with r.
// Samples beyond an edge repeat the edge pixel.
void box_blur(std::vector<std::uint8_t>& plane, int w, int h, int r) {
    if (r <= 0) return;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(std::max(w, h)));
    // step is the distance between samples of one line, next the distance between lines; swapping
    // them turns the row pass into the column pass.
    const auto pass = [&](int count, int length, std::size_t step, std::size_t next) {
        for (int i = 0; i < count; ++i) {
            std::uint8_t* p = plane.data() + static_cast<std::size_t>(i) * next;
            int sum = 0;
            for (int k = -r; k <= r; ++k) sum += p[static_cast<std::size_t>(std::clamp(k, 0, length - 1)) * step];
            for (int x = 0; x < length; ++x) {
                // Results wait in line because the sum still has to subtract original values. With
                // r = 1 and 10, 20, 30 the first sum is 10 + 10 + 20 = 40, giving 13; adding 30
                // and dropping 10 gives 60, so 20.
                line[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(sum / (2 * r + 1));
                sum += p[static_cast<std::size_t>(std::min(x + r + 1, length - 1)) * step];
                sum -= p[static_cast<std::size_t>(std::max(x - r, 0)) * step];
            }
            for (int x = 0; x < length; ++x) p[static_cast<std::size_t>(x) * step] = line[static_cast<std::size_t>(x)];
        }
    };
    pass(h, w, 1, static_cast<std::size_t>(w));
    pass(w, h, static_cast<std::size_t>(w), 1);
}

// A font of 3 by 5 dots for the text on screen, a row of 3 bits per line.
struct Glyph {
    char c;
    std::uint8_t rows[5];
};
constexpr Glyph font[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {':', {0, 2, 0, 2, 0}}, {'A', {2, 5, 7, 5, 5}}, {'C', {7, 4, 4, 4, 7}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {7, 4, 5, 5, 7}}, {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}},
    {'N', {6, 5, 5, 5, 5}}, {'O', {7, 5, 5, 5, 7}}, {'P', {7, 5, 7, 4, 4}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {7, 4, 7, 1, 7}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}}, {'>', {4, 2, 1, 2, 4}}, {'/', {1, 1, 2, 4, 4}},
};

// Each character takes 4 dots, 3 for the glyph and 1 for the gap. One without a glyph, such as the
// space, leaves its cell untouched, so new labels need their letters in font. Only luma is
// written.
void text(Picture& p, int x0, int y0, int dot, const char* s, std::uint8_t luma) {
    for (; *s != '\0'; ++s, x0 += 4 * dot) {
        const Glyph* g = nullptr;
        for (const Glyph& candidate : font)
            if (candidate.c == *s) g = &candidate;
        if (g == nullptr) continue;
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col) {
                if (((g->rows[row] >> (2 - col)) & 1) == 0) continue;
                for (int dy = 0; dy < dot; ++dy)
                    for (int dx = 0; dx < dot; ++dx) {
                        const int x = x0 + col * dot + dx;
                        const int y = y0 + row * dot + dy;
                        if (x >= 0 && x < p.width && y >= 0 && y < p.height)
                            p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] = luma;
                    }
            }
    }
}

// Clips the rectangle to the picture. Each chroma sample covers 2 by 2 pixels, so an odd edge also
// recolours the neighbouring pixel.
void fill(Picture& p, int x0, int y0, int w, int h, std::uint8_t luma, std::uint8_t u, std::uint8_t v) {
    for (int y = std::max(0, y0); y < std::min(p.height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(p.width, x0 + w); ++x) {
            p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)] = luma;
            const std::size_t c = static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(p.width / 2) + static_cast<std::size_t>(x / 2);
            p.u[c] = u;
            p.v[c] = v;
        }
}

constexpr const char* menu_items[menu_rows] = {"CAMERA", "LENS", "PRESETS", "AUTO SCAN", "DISPLAY", "EXIT"};

// What depends on a picture's column alone, worked out once per column.
struct Column {
    double azimuth, top;
    int block;
    std::uint8_t u, v;
};

struct Sample {
    double luma;
    std::uint8_t u, v;
};

// What the camera sees in column c at elevation: sky above the skyline, a
// building below it, ground below the horizon. degrees_per_column: the
// width of a picture's column, for the ground's lines.
Sample look(const Column& c, double elevation, double degrees_per_column) {
    const double az = c.azimuth;
    if (elevation > c.top) return {170 + 0.8 * std::min(elevation, 80.0), 150, 115};  // sky
    if (elevation > 0) {  // a building: lit windows on a grid
        const double fx = std::fmod(az, 6.0);
        // Windows fill the middle 4 degrees of a block and the upper half of each 2-degree storey;
        // about 65 percent are lit. Buildings have at most 8 storeys, so the factor 31 keeps the
        // noise inputs of different blocks apart.
        const bool window = fx > 1.0 && fx < 5.0 && std::fmod(elevation, 2.0) > 1.0 &&
                            noise(c.block * 31 + static_cast<int>(elevation / 2.0)) > 0.35;
        return {window ? 200 : 70 + 40 * noise(c.block), c.u, c.v};
    }
    // ground: a checkerboard 10 degrees wide, lines every 30
    const bool dark = (static_cast<int>(az / 10.0) + static_cast<int>(-elevation / 5.0)) % 2 == 0;
    double luma = dark ? 60 : 110;
    // The width is counted in columns, so the lines stay about three pixels wide at any zoom.
    if (std::fmod(az, 30.0) < degrees_per_column * 3) luma = 20;
    return {luma, c.u, c.v};
}

// The scene at the pose: its view, lit by the iris and blurred by focus.
void draw_scene(const Pose& pose, Picture& p) {
    const int w = p.width;
    const int h = p.height;
    const double hfov = 60.0 / pose.zoom;
    // Scaling by h / w gives both axes the same degrees per pixel; 640 by 360 at zoom 1 sees 60 by
    // 33.75 degrees.
    const double vfov = hfov * h / w;
    const double light = pose.iris * 60.0;
    std::vector<Column> columns(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) {
        Column& c = columns[static_cast<std::size_t>(x)];
        // The half pixel aims at the column's centre, and wrapping lets the view straddle 0
        // degrees.
        c.azimuth = wrap360(pose.pan + (x + 0.5 - w / 2.0) / w * hfov);
        c.top = skyline(c.azimuth, c.block);
        sector_colour(c.azimuth, c.u, c.v);
    }
    for (int y = 0; y < h; ++y) {
        const double elevation = pose.tilt + (h / 2.0 - y - 0.5) / h * vfov;
        for (int x = 0; x < w; ++x) {
            const Sample seen = look(columns[static_cast<std::size_t>(x)], elevation, hfov / w);
            p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = clamp8(seen.luma + light);
            // Chroma has half the resolution each way and is taken from the top left pixel of each
            // 2 by 2 group.
            if ((x & 1) == 0 && (y & 1) == 0) {
                const std::size_t c = static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(w / 2) + static_cast<std::size_t>(x / 2);
                p.u[c] = seen.u;
                p.v[c] = seen.v;
            }
        }
    }
    // The radius follows the picture's width, so the blur looks alike at any size: full defocus is
    // 12 pixels at 640 and 24 at 1280. Near and far blur alike, and colour stays sharp.
    box_blur(p.y, w, h, static_cast<int>(std::lround(std::fabs(pose.focus) * 12.0 * w / 640.0)));
}

// The camera's menu over the middle of the picture, its row marked.
void draw_menu(const Pose& pose, int dot, Picture& p) {
    const int mw = 40 * dot * 4;
    // Room for the title, the six items and one spare line, each 8 dots high.
    const int mh = (menu_rows + 2) * 8 * dot;
    const int mx = (p.width - mw) / 2;
    const int my = (p.height - mh) / 2;
    fill(p, mx, my, mw, mh, 30, 128, 128);
    text(p, mx + 4 * dot, my + 2 * dot, dot, "MENU", 235);
    for (int i = 0; i < menu_rows; ++i) {
        const int ry = my + (i + 1) * 8 * dot + 2 * dot;
        // The highlight must go down before the label, or it would cover it.
        if (i == pose.menu_row) fill(p, mx + 2 * dot, ry - dot, mw - 4 * dot, 7 * dot, 90, 128, 128);
        text(p, mx + 8 * dot, ry, dot, menu_items[i], 235);
    }
}

// The pose in words along the bottom.
void draw_status(const Pose& pose, int dot, Picture& p) {
    char line[64];
    std::snprintf(line, sizeof line, "PAN %.1f TILT %.1f ZOOM %.1fX%s", pose.pan, pose.tilt, pose.zoom,
                  pose.scanning ? " SCAN" : "");
    fill(p, 0, p.height - 8 * dot, p.width, 8 * dot, 16, 128, 128);
    text(p, 2 * dot, p.height - 7 * dot, dot, line, 235);
}

// The mark across the top, as read_mark reads it back.
void draw_mark(const Pose& pose, std::uint32_t time_ms, std::uint8_t sequence, Picture& p) {
    std::uint8_t bytes[16];
    // Stores the high byte first, as get16 expects, and clamps so an out-of-range value cannot
    // wrap into a plausible one.
    const auto put16 = [&](int at, long value) {
        const auto u16 = static_cast<std::uint16_t>(std::clamp(value, 0L, 65535L));
        bytes[at] = static_cast<std::uint8_t>(u16 >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(u16 & 0xFF);
    };
    bytes[0] = mark_magic[0];
    bytes[1] = mark_magic[1];
    // The remainder matters just below a full turn: 359.996 rounds to 36000, which becomes 0.
    put16(2, std::lround(pose.pan * 100) % 36000);
    // The offset makes the lowest tilt storable without a sign: -90 becomes 0 and 10 becomes
    // 10000.
    put16(4, std::lround(pose.tilt * 100) + 9000);
    put16(6, std::lround(pose.zoom * 100));
    bytes[8] = static_cast<std::uint8_t>(std::clamp(std::lround(pose.focus * 100) + 128, 0L, 255L));
    bytes[9] = static_cast<std::uint8_t>((pose.menu ? 1 : 0) | (pose.scanning ? 2 : 0) | (pose.moving ? 4 : 0));
    for (int i = 0; i < 4; ++i) bytes[10 + i] = static_cast<std::uint8_t>(time_ms >> (24 - 8 * i));
    bytes[14] = sequence;
    bytes[15] = 0;
    for (int i = 0; i < 15; ++i) bytes[15] ^= bytes[i];
    const int size = mark_height(p.width) / 2;
    for (int bit = 0; bit < 128; ++bit) {
        const bool one = ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
        // Luma 235 and 16 lie far on either side of read_mark's threshold of 128, which leaves
        // room for coding noise.
        fill(p, (bit % mark_columns) * size, (bit / mark_columns) * size, size, size, one ? 235 : 16, 128, 128);
    }
}

}  // namespace

int mark_height(int width) { return 2 * std::max(2, width / mark_columns); }

// The scene writes and blurs every pixel, so it must come first; the mark comes last so that
// neither blur nor menu can spoil its blocks.
void draw(const Pose& pose, std::uint32_t time_ms, std::uint8_t sequence, Picture& p) {
    draw_scene(pose, p);
    const int dot = std::max(1, p.width / 320);
    if (pose.menu) draw_menu(pose, dot, p);
    draw_status(pose, dot, p);
    draw_mark(pose, time_ms, sequence, p);
}

// stride is the distance in bytes between row starts and may exceed width. The block size is
// derived from width, so that must match the width the mark was drawn at.
std::optional<Mark> read_mark(const std::uint8_t* luma, int width, int height, int stride) {
    const int size = mark_height(width) / 2;
    if (height < 2 * size) return std::nullopt;
    std::uint8_t bytes[16] = {};
    for (int bit = 0; bit < 128; ++bit) {
        // Sampling the block's centre keeps away from its edges, where scaling or compression
        // mixes neighbours.
        const int x = (bit % mark_columns) * size + size / 2;
        const int y = (bit / mark_columns) * size + size / 2;
        if (luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x)] > 128)
            bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1 << (7 - bit % 8)));
    }
    std::uint8_t check = 0;
    for (int i = 0; i < 15; ++i) check ^= bytes[i];
    if (bytes[0] != mark_magic[0] || bytes[1] != mark_magic[1] || check != bytes[15]) return std::nullopt;
    Mark m;
    const auto get16 = [&](int at) { return (bytes[at] << 8) | bytes[at + 1]; };
    m.pan = get16(2) / 100.0;
    m.tilt = (get16(4) - 9000) / 100.0;
    m.zoom = get16(6) / 100.0;
    m.focus = (bytes[8] - 128) / 100.0;
    m.menu = (bytes[9] & 1) != 0;
    m.scanning = (bytes[9] & 2) != 0;
    m.moving = (bytes[9] & 4) != 0;
    // The bytes are widened to unsigned first, since a top byte of 128 or more shifted by 24 would
    // not fit a signed int.
    m.time_ms = (static_cast<std::uint32_t>(bytes[10]) << 24) | (static_cast<std::uint32_t>(bytes[11]) << 16) |
                (static_cast<std::uint32_t>(bytes[12]) << 8) | bytes[13];
    m.sequence = bytes[14];
    return m;
}

}  // namespace host
