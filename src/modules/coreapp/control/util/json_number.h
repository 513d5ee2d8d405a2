#pragma once

// Numbers that a peer, the service or a server sends arrive as JSON numbers of
// any size; the fields they land in have a fixed width. Every such number goes
// through here, so a value the field cannot hold refuses the message instead of
// reaching an out-of-range conversion:
//
//   try {
//       info.count = control_util::jsonNumber<int32_t>(object, "count");
//   } catch (const std::exception &e) {
//       LOG_ERROR(...) << "message refused: " << e.what();
//   }
//
// Stateless; callable from any thread.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace control_util {

// True, with `out` set, when `value` is a number that T holds exactly: an
// integer field takes integers (also a whole floating-point value such as 3.0)
// within its range, a floating field any finite number within its range.
// False (and `out` unchanged) for anything else, booleans and texts included.
template <typename T> bool fitsJsonNumber(const nlohmann::json &value, T &out) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a numeric field");
    using Limits = std::numeric_limits<T>;
    if (!value.is_number()) {
        return false;
    }
    if constexpr (std::is_floating_point_v<T>) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(Limits::max())) {
            return false;
        }
        out = static_cast<T>(d);
        return true;
    } else {
        if (value.is_number_unsigned()) {
            const uint64_t v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(Limits::max())) {
                return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        if (value.is_number_integer()) {
            const int64_t v = value.get<int64_t>();
            if (v < 0 ? v < static_cast<int64_t>(Limits::min())
                      : static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) {
                return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        // Compared against powers of two, which a double holds exactly, so the
        // top of a 64-bit range is not rounded into it.
        const double d = value.get<double>();
        const double top = std::ldexp(1.0, Limits::digits);
        const double bottom = Limits::is_signed ? -top : 0.0;
        if (!std::isfinite(d) || d != std::trunc(d) || d < bottom || d >= top) {
            return false;
        }
        out = static_cast<T>(d);
        return true;
    }
}

// The member `key` of `object` as T. Throws std::out_of_range naming the key
// when it is absent or its value does not fit T.
template <typename T> T jsonNumber(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw std::out_of_range(std::string(key) + " is missing");
    }
    T out{};
    if (!fitsJsonNumber(*it, out)) {
        throw std::out_of_range(std::string(key) + ": " + it->dump().substr(0, 64) + " does not fit the field");
    }
    return out;
}

} // namespace control_util
