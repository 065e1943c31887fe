#include "state/json_text.h"

#include "state/record_text.h"

#include <nlohmann/json.hpp>

namespace ventorelle {
namespace {

// The library's own text of a value on one line. Replacing bytes that are
// not UTF-8 keeps it from throwing on them.
std::string dumped(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void put_line(const Json &value, std::string &out);

// An object's members or an array's items, each written as a line: `open`,
// the first, `between`, the next..., `close`.
void put_items(const Json &value, std::string &out, std::string_view open, std::string_view between,
               std::string_view close) {
    out += open;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) {
            out += between;
        }
        if (value.is_object()) {
            out += dumped(Json(it.key())) + ": ";
        }
        put_line(it.value(), out);
    }
    out += close;
}

void put_line(const Json &value, std::string &out) {
    if (!value.is_structured() || value.empty()) {
        out += dumped(value);
    } else if (value.is_object()) {
        put_items(value, out, "{", ", ", "}");
    } else {
        put_items(value, out, "[", ", ", "]");
    }
}

const Json *member(const Json &object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

} // namespace

std::string json_line(const Json &value) {
    std::string out;
    put_line(value, out);
    return out;
}

std::string json_block(const Json &value) {
    if (!value.is_structured() || value.empty()) {
        return dumped(value) + "\n";
    }
    std::string out;
    if (value.is_object()) {
        put_items(value, out, "{\n    ", ",\n    ", "\n}\n");
    } else {
        put_items(value, out, "[\n    ", ",\n    ", "\n]\n");
    }
    return out;
}

std::string json_quoted(std::string_view text) {
    return dumped(Json(std::string(text)));
}

std::optional<Json> read_json(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // Bytes that are not UTF-8 (as an earlier release wrote a device
        // tool's answer) are read as the writer now writes them: U+FFFD. The
        // library does the replacing: the text as one string value, written
        // with replacement and read back.
        const Json whole = Json::parse(json_quoted(text), nullptr, false);
        if (!whole.is_string() || whole.get_ref<const std::string &>() == text) {
            return std::nullopt;
        }
        value = Json::parse(whole.get_ref<const std::string &>(), nullptr, false);
        if (value.is_discarded()) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::string> member_text(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    if (m == nullptr || !m->is_string()) {
        return std::nullopt;
    }
    return m->get_ref<const std::string &>();
}

std::optional<bool> member_bool(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    if (m == nullptr || !m->is_boolean()) {
        return std::nullopt;
    }
    return m->get<bool>();
}

std::optional<std::uint64_t> member_count(const Json &object, std::string_view key,
                                          std::uint64_t max) {
    const Json *m = member(object, key);
    // The library reads a number without sign, fraction or exponent as
    // unsigned; any other number is no count.
    if (m == nullptr || !m->is_number_unsigned() || m->get<std::uint64_t>() > max) {
        return std::nullopt;
    }
    return m->get<std::uint64_t>();
}

std::optional<std::optional<WallTime>> member_time(const Json &object, std::string_view key) {
    const Json *m = member(object, key);
    if (m == nullptr) {
        return std::nullopt;
    }
    if (m->is_null()) {
        return std::optional<WallTime>{};
    }
    const auto when = m->is_string() ? parse_utc(m->get_ref<const std::string &>()) : std::nullopt;
    if (!when) {
        return std::nullopt;
    }
    return std::optional<WallTime>(*when);
}

} // namespace ventorelle
