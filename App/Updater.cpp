#include "App/Updater.h"

namespace tavro::app {

void Updater::start() {
    // The first check and the periodic ones hang off here once the feed
    // can be fetched.
    started_ = true;
}

void Updater::applyRequired(bool required) {
    if (required == required_)
        return;
    required_ = required;
    emit requiredChanged();
    if (onRequiredChange)
        onRequiredChange(required);
}

} // namespace tavro::app
