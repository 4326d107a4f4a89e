/*
 * Scans a request label line by line in one pass and joins the accepted values with '&', so
 * "FeatureUsage//a\nx\nFeatureUsage//b" gives "a&b".
 */
#include "src/common/labelutil.h"

#include "foundation/logging/log.h"

namespace qvlink {

namespace {

constexpr std::string_view k_FEATURE_USAGE_PREFIX = "FeatureUsage//";

}  // namespace

void LabelUtil::getFeatureUsage(std::string* out, std::string_view label)
{
    QV_LOG_SET_CATEGORY("qvlink.LabelUtil");

    // Happens before `label` is read, so `label` must not view the text of `*out`.
    out->clear();
    std::size_t start = 0;
    // Equality admits an empty last line; `start` then becomes size + 1, which ends the loop.
    while (start <= label.size()) {
        std::size_t end = label.find('\n', start);
        if (end == std::string_view::npos) {
            end = label.size();
        }
        const std::string_view line = label.substr(start, end - start);
        start = end + 1;

        // A line holding just the prefix is skipped too.
        if (line.size() <= k_FEATURE_USAGE_PREFIX.size() ||
            line.substr(0, k_FEATURE_USAGE_PREFIX.size()) != k_FEATURE_USAGE_PREFIX) {
            continue;
        }
        const std::string_view value = line.substr(k_FEATURE_USAGE_PREFIX.size());
        if (value.find('&') != std::string_view::npos) {
            QV_LOG_WARN << "Invalid character '" << '&' << "' found in request label " << label;
            continue;
        }
        if (!out->empty()) {
            out->push_back('&');
        }
        out->append(value);
    }
}

}  // namespace qvlink
