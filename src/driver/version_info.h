#pragma once
// The driver module's version information, exported as one extern "C" record so that a host
// can read it without a resource parser. Texts are UTF-8.

#include <cstdint>

#include "../host/win32.h"

struct QARN_VERSION_INFO {
  uint16_t file_version[4];     // 3.0.0.0
  uint16_t product_version[4];  // 2.0.1.8
  const char* file_version_text;
  const char* product_version_text;
  const char* string_block;            // language and code page of the texts, "000004b0"
  uint16_t translation_language;       // 0
  uint16_t translation_code_page;      // 1200
  uint16_t resource_language;          // 1036, French
  const char* file_description;
  const char* internal_name;
  const char* product_name;
  const char* original_filename;
};

// The exported record's name, for GetProcAddress.
#define QARN_VERSION_INFO_NAME "QarnVersionInfo"
