#include "util/Pack.hpp"

#include <cstdint>
#include <cstring>

#include "core/Exception.hpp"

namespace Orvane {
namespace {

uint64_t loose_unsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return uint64_t(v.get<int64_t>());
    if (v.is_number_float()) return uint64_t(int64_t(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            return uint64_t(std::stoll(v.get<std::string>()));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

template <class T>
void put_native(std::string& out, uint64_t v) {
    T x = T(v);
    char buf[sizeof(T)];
    std::memcpy(buf, &x, sizeof(T));
    out.append(buf, sizeof(T));
}

template <class T>
T get_native(const char* p) {
    T x;
    std::memcpy(&x, p, sizeof(T));
    return x;
}

void put_be(std::string& out, uint64_t v, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) out += char((v >> (8 * i)) & 0xff);
}

uint64_t get_be(const char* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(p[i]);
    return v;
}

}  // namespace

Pack::Kind Pack::kind_of(std::string_view t) {
    if (t == Template::PACK_TEMPLATE_U8) return Kind::U8;
    if (t == Template::PACK_TEMPLATE_U16) return Kind::U16;
    if (t == Template::PACK_TEMPLATE_U32) return Kind::U32;
    if (t == Template::PACK_TEMPLATE_BE16) return Kind::BE16;
    if (t == Template::PACK_TEMPLATE_BE32) return Kind::BE32;
    if (t == Template::PACK_TEMPLATE_INT) return Kind::Int;
    if (t == Template::PACK_TEMPLATE_UNSIGNED_INT) return Kind::UInt;
    if (t == Template::PACK_TEMPLATE_UNSIGNED_LONG) return Kind::ULong;
    throw PlainError("The record template “" + std::string(t) + "” is not known.");
}

size_t Pack::width(Kind k) {
    switch (k) {
        case Kind::U8: return 1;
        case Kind::U16: case Kind::BE16: return 2;
        case Kind::U32: case Kind::BE32: return 4;
        case Kind::Int: return sizeof(int);
        case Kind::UInt: return sizeof(unsigned);
        case Kind::ULong: return sizeof(unsigned long);
    }
    return 0;
}

Pack::Pack(const std::vector<std::string>& template_list) {
    if (template_list.size() % 2)
        throw PlainError("The record template list must alternate field names and templates; it has " +
                         std::to_string(template_list.size()) + " elements.");
    for (size_t i = 0; i < template_list.size(); i += 2) {
        keys_.push_back(template_list[i]);
        kinds_.push_back(kind_of(template_list[i + 1]));
        template_str_ += template_list[i + 1];
    }
}

Json Pack::unpack_to_hashref(std::string_view buffer) const {
    Json out = Json::object();
    size_t pos = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
        size_t w = width(kinds_[i]);
        if (pos + w > buffer.size()) {
            out[keys_[i]] = nullptr;
            pos = buffer.size();
            continue;
        }
        const char* p = buffer.data() + pos;
        switch (kinds_[i]) {
            case Kind::U8: out[keys_[i]] = uint8_t(*p); break;
            case Kind::U16: out[keys_[i]] = get_native<uint16_t>(p); break;
            case Kind::U32: out[keys_[i]] = get_native<uint32_t>(p); break;
            case Kind::BE16: case Kind::BE32: out[keys_[i]] = get_be(p, w); break;
            case Kind::Int: out[keys_[i]] = get_native<int>(p); break;
            case Kind::UInt: out[keys_[i]] = get_native<unsigned>(p); break;
            case Kind::ULong: out[keys_[i]] = get_native<unsigned long>(p); break;
        }
        pos += w;
    }
    return out;
}

std::string Pack::pack_from_hashref(const Json& map) const {
    std::string out;
    for (size_t i = 0; i < keys_.size(); ++i) {
        uint64_t v = 0;
        if (map.is_object()) {
            auto it = map.find(keys_[i]);
            if (it != map.end()) v = loose_unsigned(*it);
        }
        switch (kinds_[i]) {
            case Kind::U8: out += char(v & 0xff); break;
            case Kind::U16: put_native<uint16_t>(out, v); break;
            case Kind::U32: put_native<uint32_t>(out, v); break;
            case Kind::BE16: put_be(out, v, 2); break;
            case Kind::BE32: put_be(out, v, 4); break;
            case Kind::Int: put_native<int>(out, v); break;
            case Kind::UInt: put_native<unsigned>(out, v); break;
            case Kind::ULong: put_native<unsigned long>(out, v); break;
        }
    }
    return out;
}

size_t Pack::size_of() const {
    if (!sizeof_) sizeof_ = pack_from_hashref(Json::object()).size();
    return *sizeof_;
}

std::string Pack::malloc() const { return std::string(size_of(), '\0'); }

}  // namespace Orvane
