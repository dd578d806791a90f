// List and set helpers over lists of texts: order-keeping de-duplication, an
// in-place shuffle, and difference and intersection that keep the first
// list's order.
//
//   Orvane::ArrayFunc::Uniq::uniq({"b", "a", "b"})          -> {"b", "a"}
//   Orvane::Set::difference({"1", "2", "3", "2"}, {{"2"}})  -> {"1", "3"}
#pragma once

#include <string>
#include <vector>

namespace Orvane {

namespace ArrayFunc::Uniq {
// The list without repeats; the first occurrence of each value is kept, in order.
std::vector<std::string> uniq(const std::vector<std::string>& list);
}  // namespace ArrayFunc::Uniq

namespace ArrayFunc::Shuffle {
// Fisher-Yates in place: for i from the last index down to 1, swap element i
// with a uniformly chosen element 0..i. Returns `list`.
std::vector<std::string>& shuffle(std::vector<std::string>& list);
}  // namespace ArrayFunc::Shuffle

namespace Set {
// The elements of `list` that are in none of `others`, in order, repeats kept.
std::vector<std::string> difference(const std::vector<std::string>& list,
                                    const std::vector<std::vector<std::string>>& others = {});
// The elements of `list` that are also in `other`, in order.
std::vector<std::string> intersection(const std::vector<std::string>& list, const std::vector<std::string>& other);
}  // namespace Set

}  // namespace Orvane
