// Reading ptzd's configuration file: the reader that notes each problem
// with its key and line, and the readers of its tables. For config.cpp
// alone; load_config() is the way in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config.hpp"

namespace ptzd::reading {

inline int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Walks one parsed file and fills a Config, noting every problem with its
// key and line. Values are never echoed for the user table: it holds
// secrets.
class Reader {
public:
    explicit Reader(std::vector<ConfigProblem>& problems) : problems_(problems) {}

    void problem(const std::string& key, int line, const std::string& text) {
        problems_.push_back({key, line, text});
    }

    // Every key of table must be one of known.
    void only(const toml::table& table, const std::string& prefix, const std::vector<std::string_view>& known) {
        for (auto&& [key, node] : table) {
            bool found = false;
            for (std::string_view k : known) found = found || key.str() == k;
            if (!found) {
                problem(prefix + std::string(key.str()), static_cast<int>(key.source().begin.line),
                        "unknown key");
            }
        }
    }

    std::optional<std::string> text(const toml::table& table, const std::string& prefix,
                                     const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) {
            problem(prefix + key, line_of(*node), "must be a string");
            return std::nullopt;
        }
        return node->as_string()->get();
    }

    // A string, or a non-empty array of strings.
    std::optional<std::vector<std::string>> texts(const toml::table& table, const std::string& prefix,
                                                  const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (node->is_string()) return std::vector<std::string>{node->as_string()->get()};
        const toml::array* array = node->as_array();
        std::vector<std::string> out;
        if (array != nullptr)
            for (const toml::node& item : *array)
                if (item.is_string()) out.push_back(item.as_string()->get());
        if (array == nullptr || array->empty() || out.size() != array->size()) {
            problem(prefix + key, line_of(*node), array == nullptr ? "must be a string" : "must be a list of strings");
            return std::nullopt;
        }
        return out;
    }

    std::optional<std::int64_t> integer(const toml::table& table, const std::string& prefix,
                                        const char* key, std::int64_t low, std::int64_t high) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_integer()) {
            problem(prefix + key, line_of(*node), "must be a whole number");
            return std::nullopt;
        }
        const std::int64_t value = node->as_integer()->get();
        if (value < low || value > high) {
            problem(prefix + key, line_of(*node),
                    "must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                        std::to_string(value));
            return std::nullopt;
        }
        return value;
    }

    std::optional<bool> boolean(const toml::table& table, const std::string& prefix,
                                const char* key) {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) {
            problem(prefix + key, line_of(*node), "must be true or false");
            return std::nullopt;
        }
        return node->as_boolean()->get();
    }

    const toml::table* table(const toml::table& parent, const char* key) {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) {
            problem(key, line_of(*node), std::string("must be a table, [") + key + "]");
            return nullptr;
        }
        return node->as_table();
    }

    // [[key]]: an array of tables; [[line.key]] within a line (prefix
    // "line[2].").
    std::vector<const toml::table*> tables(const toml::table& parent, const char* key, const std::string& prefix = "") {
        std::vector<const toml::table*> result;
        const toml::node* node = parent.get(key);
        if (node == nullptr) return result;
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            problem(prefix + key, line_of(*node),
                    std::string("must be tables, [[") + (prefix.empty() ? "" : "line.") + key + "]]");
            return result;
        }
        for (const toml::node& element : *array) result.push_back(element.as_table());
        return result;
    }

private:
    std::vector<ConfigProblem>& problems_;
};

// The tables of the file, each read into config (config_tables.cpp).
void read_lease(Reader& r, const toml::table& root, Config& config);
void read_line(Reader& r, const toml::table& root, Config& config);
// [[line]] tables: the lines, and each one's table for its cameras.
std::vector<const toml::table*> read_lines(Reader& r, const toml::array& array, Config& config);
// Where ptzd listens: listen's addresses with [tls], then each [[listener]]
// with its own [listener.tls] (or [tls]).
void read_listen(Reader& r, const toml::table& root, Config& config);
void read_onvif(Reader& r, const toml::table& root, Config& config);
// The [[camera]] tables of parent (the file, or one [[line]]): the cameras
// of line. Returns the tables read, in order, beside config.cameras.
std::vector<const toml::table*> read_cameras(Reader& r, const toml::table& parent, const std::string& base, int line,
                                             Config& config);
void read_users(Reader& r, const toml::table& root, Config& config);
void read_control(Reader& r, const toml::table& root, Config& config);

}  // namespace ptzd::reading
