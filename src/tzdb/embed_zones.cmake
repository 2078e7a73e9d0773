# Writes a C++ source embedding every compiled zone file (TZif) of a zone
# directory, so that the server carries its own copy of the time-zone
# database. Run at build time:
#   cmake -DZONEINFO=/usr/share/zoneinfo -DOUT=zones_data.cc -P embed_zones.cmake
# The right/ and posix/ trees and the host's own localtime are left out.
# Files with the same content (links) share one blob.
cmake_policy(SET CMP0009 NEW)
if(NOT IS_DIRECTORY "${ZONEINFO}")
  message(FATAL_ERROR "tzdb: zone directory ${ZONEINFO} not found (install tzdata)")
endif()

file(GLOB_RECURSE files RELATIVE "${ZONEINFO}" LIST_DIRECTORIES false "${ZONEINFO}/*")
list(SORT files)

set(version "unknown")
if(EXISTS "${ZONEINFO}/tzdata.zi")
  file(STRINGS "${ZONEINFO}/tzdata.zi" first LIMIT_COUNT 1)
  if(first MATCHES "^# version ([0-9A-Za-z]+)")
    set(version "${CMAKE_MATCH_1}")
  endif()
endif()

string(REPEAT "." 128 chunk)
set(hashes "")
set(blobs "")
set(blob_list "")
set(zones "")
set(zone_count 0)
foreach(name IN LISTS files)
  if(name MATCHES "^(right|posix)/" OR name STREQUAL "localtime")
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_+./-]+$")
    continue()
  endif()
  set(path "${ZONEINFO}/${name}")
  file(READ "${path}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "545a6966")  # "TZif"
    continue()
  endif()
  file(SHA256 "${path}" hash)
  list(FIND hashes "${hash}" index)
  if(index EQUAL -1)
    list(LENGTH hashes index)
    list(APPEND hashes "${hash}")
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "(${chunk})" "\\1\"\n    \"" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
    string(APPEND blobs "constexpr char kBlob${index}[] =\n    \"${hex}\";\n")
    string(APPEND blob_list "    std::string_view(kBlob${index}, ${size}),\n")
  endif()
  string(APPEND zones "    {\"${name}\", ${index}},\n")
  math(EXPR zone_count "${zone_count} + 1")
endforeach()

if(zone_count EQUAL 0)
  message(FATAL_ERROR "tzdb: no zone files found under ${ZONEINFO}")
endif()

file(WRITE "${OUT}.tmp" "// Generated at build time by src/tzdb/embed_zones.cmake from ${ZONEINFO}.
// Do not edit; a new tzdata is taken in by rebuilding.
#include \"tzdb/embedded.h\"

namespace qmhub::tzdb::detail {
namespace {
${blobs}}  // namespace

const std::string_view kBlobs[] = {
${blob_list}};

const EmbeddedZone kZones[] = {
${zones}};

const size_t kZoneCount = ${zone_count};
const char kVersion[] = \"${version}\";

}  // namespace qmhub::tzdb::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
