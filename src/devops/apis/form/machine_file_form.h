#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace form {

/// The body of saving a file root; Id 0 creates one. Keys are the field names, matched
/// without regard to case; nothing is required.
struct MachineFileForm {
  static constexpr bool kJsonFieldNames = true;

  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t MachineId = 0;
  std::int64_t Type = 0;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(MachineFileForm, (), (Id, Name, MachineId, Type, Path))

/// The body of writing a file: its complete new Content at Path. Id is not read (the
/// root comes from the route).
struct MachineFileUpdateForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Content;
  std::uint64_t Id = 0;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(MachineFileUpdateForm, (), (Content, Id, Path))

/// The body of making a directory or renaming: Path, and for a rename NewPath.
struct MachineFilePathForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Path;
  std::string NewPath;
};
BOOST_DESCRIBE_STRUCT(MachineFilePathForm, (), (Path, NewPath))

}  // namespace form
