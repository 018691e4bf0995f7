#pragma once
// The streaming array reading of reading.hpp.

#include "ov_json/record.hpp"

namespace ov_bridge::api::dto::reading {

template <class F>
auto map_array_text(std::string_view text, F&& element) -> std::vector<decltype(element(std::declval<json&>()))> {
    using T = decltype(element(std::declval<json&>()));
    try {
        ov_json::Reader r(text);
        if (r.peek() != '[' || r.at_end()) {
            // read the whole value first: its own fault, else that it is no array
            ov_json::Reader whole(text);
            whole.skip_value();
            whole.finish();
            r.begin_array();
        }
        r.begin_array();
        std::vector<T> out;
        json v;
        while (r.next_element()) {
            r.read_value(v);
            try {
                out.push_back(element(v));
            } catch (MapFault&) {
                while (r.next_element()) r.skip_value();
                r.finish();
                throw;
            }
        }
        r.finish();
        return out;
    } catch (const ov_json::Failure& f) {
        fail(f.message);
    }
}

}  // namespace ov_bridge::api::dto::reading
