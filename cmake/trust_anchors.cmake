# Turns the system's bundle of public web root certificates (PEM) into a C++ source file that
# holds the bundle's bytes, so the tool carries its trust anchors and reads no store at run time.
# Run in script mode: cmake -DBUNDLE=... -DOUTPUT=... -P trust_anchors.cmake
file(READ "${BUNDLE}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "trust anchor bundle ${BUNDLE} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the system's root certificate bundle; do not edit.\n"
"#include <cstddef>\n\n"
"namespace tuvo::platform {\n"
"extern const unsigned char kTrustAnchorBundle[] = {\n${bytes}0x00};\n"
"extern const size_t kTrustAnchorBundleSize = sizeof(kTrustAnchorBundle) - 1;\n"
"}  // namespace tuvo::platform\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
