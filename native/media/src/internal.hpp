#pragma once
// Shared between the job and the tool runner.

#include <optional>
#include <string_view>

namespace ov_media {

// The decode's share of the job's progress for one "out_time_us=" line of a
// file lasting `duration` seconds; none for any other line.
std::optional<double> decode_progress_fraction(std::string_view line, double duration);

}  // namespace ov_media

// Passes a failed step's error on.
#define OV_MEDIA_TRY(expression)                                          \
    do {                                                                  \
        if (auto ov_media_step = (expression); !ov_media_step)            \
            return std::unexpected(std::move(ov_media_step.error()));     \
    } while (false)
