/*
 * Builds a new QIcon from the path in kParloIcoPath on each call.
 */
#include "parloicon.h"

namespace parlo {

QIcon ParloIcon() {
    return QIcon(QString::fromLatin1(kParloIcoPath));
}

} // namespace parlo
