/*
 * Turns an errno into log text, copied from strerror's reusable buffer.
 */
#include <cstring>

#include "server/serial/serial_drive.h"

namespace quorin {

std::string DriveErrorText(int err) { return err != 0 ? std::strerror(err) : "device gone"; }

}  // namespace quorin
