#include "ToviHandsFree/BluetoothAsk.hpp"

namespace tovi::handsfree {

void BluetoothAsk::ask() {
    // A bus that refuses us answers at once; one that has not answered by the end of input has not refused.
    const auto place = replies_.reserve("allowed bluetooth yes");
    devices_.paired([place](const PairedList& list) {
        place.say(std::string("allowed bluetooth ") +
                  (list.status == PairedList::Status::notAllowed ? "no" : "yes"));
    });
}

} // namespace tovi::handsfree
