#include "util/ArrayFunc.hpp"

#include <random>
#include <unordered_set>

namespace Orvane {

namespace ArrayFunc::Uniq {
std::vector<std::string> uniq(const std::vector<std::string>& list) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const auto& s : list)
        if (seen.insert(s).second) out.push_back(s);
    return out;
}
}  // namespace ArrayFunc::Uniq

namespace ArrayFunc::Shuffle {
std::vector<std::string>& shuffle(std::vector<std::string>& list) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (size_t i = list.size(); i-- > 1;) {
        std::uniform_int_distribution<size_t> pick(0, i);
        std::swap(list[i], list[pick(rng)]);
    }
    return list;
}
}  // namespace ArrayFunc::Shuffle

namespace Set {

std::vector<std::string> difference(const std::vector<std::string>& list,
                                    const std::vector<std::vector<std::string>>& others) {
    std::unordered_set<std::string_view> drop;
    for (const auto& other : others)
        for (const auto& s : other) drop.insert(s);
    std::vector<std::string> out;
    for (const auto& s : list)
        if (!drop.contains(s)) out.push_back(s);
    return out;
}

std::vector<std::string> intersection(const std::vector<std::string>& list, const std::vector<std::string>& other) {
    std::unordered_set<std::string_view> keep(other.begin(), other.end());
    std::vector<std::string> out;
    for (const auto& s : list)
        if (keep.contains(s)) out.push_back(s);
    return out;
}

}  // namespace Set

}  // namespace Orvane
