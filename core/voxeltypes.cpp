#include "core/voxeltypes.h"

#include <string>

namespace ozr {

namespace {

// The list's rows with a code, as data for the name lookups.
struct VoxelTypeRow {
  ImgVoxelType code;
  const char* name;
  const char* label;
  bool parsed;
};

#define OZR_NAME_ROW_(X, T, code, name, label, parsed) {code, name, label, parsed},
const VoxelTypeRow kVoxelTypeRows[] = {OZR_VOXEL_TYPE_ROWS(OZR_NAME_ROW_, ~)};
#undef OZR_NAME_ROW_

const char* const kNoName = "Unknown";

// Null for UNKNOWN and for codes no type has.
const VoxelTypeRow* FindRow(ImgVoxelType type) {
  if (type == UNKNOWN) return nullptr;
  for (const VoxelTypeRow& row : kVoxelTypeRows)
    if (row.code == type) return &row;
  return nullptr;
}

}  // namespace

std::string VoxelTypeToString(ImgVoxelType type) {
  const VoxelTypeRow* row = FindRow(type);
  return row != nullptr ? row->name : kNoName;
}

ImgVoxelType StringToVoxelType(const std::string& name) {
  for (const VoxelTypeRow& row : kVoxelTypeRows)
    if (row.parsed && name == row.name) return row.code;
  return UNKNOWN;
}

std::string VoxelTypeLabel(ImgVoxelType type) {
  const VoxelTypeRow* row = FindRow(type);
  if (row != nullptr && row->label != nullptr) return row->label;
  return std::to_string(static_cast<std::int32_t>(type));
}

}  // namespace ozr
