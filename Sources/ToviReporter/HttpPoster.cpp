/*
 * Turns an HTTP answer into what the uploader does with a batch: count it as delivered, drop it
 * for good, or try again later.
 */
#include "ToviReporter/HttpPoster.hpp"

namespace tovi::reporter {

Delivery deliveryOf(const HttpAnswer& answer) {
    if (!answer.status) {
        return Delivery::retryLater;
    }
    const int status = *answer.status;
    if (status >= 200 && status < 300) {
        return Delivery::delivered;
    }
    // 408 and 429 are treated as passing conditions, so like 5xx, 1xx and 3xx they lead to a
    // retry.
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        return Delivery::rejected;
    }
    return Delivery::retryLater;
}

} // namespace tovi::reporter
