/*
 * Joins one batch of encoded lines onto another and empties the source.
 */
#include <ov_scan/lines.hpp>

#include <iterator>

namespace ov_scan {

void EncodedLines::append(EncodedLines&& other) {
    // Taken before text grows: with 10 bytes held, an end of 4 becomes 14.
    const std::size_t base = text.size();
    text.append(other.text);
    ends.reserve(ends.size() + other.ends.size());
    for (std::size_t end : other.ends) ends.push_back(base + end);
    kept.insert(kept.end(), std::make_move_iterator(other.kept.begin()), std::make_move_iterator(other.kept.end()));
    other.clear();
}

}  // namespace ov_scan
