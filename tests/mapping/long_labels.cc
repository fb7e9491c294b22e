// A resource module whose label of catalogue row 0 is 300 characters long and whose label of
// row 1 is exactly 255: the catalogue must cut the first to 255 and keep the second whole.
#include <string>

#include "src/host/win32.h"

extern "C" QARN_EXPORT const char* QarnStringResource(UINT uID) {
  static const std::string long_label = std::string(299, 'L') + "!";
  static const std::string fitting_label(255, 'F');
  if (uID == 33680) return long_label.c_str();
  if (uID == 33681) return fitting_label.c_str();
  return nullptr;
}
