/*
 * Loads the lookup tables from a directory and hands them out as shared, read-only data, turning a
 * failed load status into a TableError that carries the file, position and system error. It also
 * lists the table file names and gives the build's version string.
 */
#include <utility>

#include "lut/read_look.h"
#include "lut/tables.h"
#include "ocean_retrieval/ocean_retrieval.h"

#ifndef OCEAN_VERSION
#error "OCEAN_VERSION is set by the build"
#endif

namespace ocean {

namespace {

// There is no default case, so compilers can warn when a new kind is not mapped; none ends up as
// read.
TableError::Kind kind_of(LoadStatus::Kind k) {
  switch (k) {
    case LoadStatus::missing: return TableError::Kind::missing;
    case LoadStatus::open: return TableError::Kind::open;
    case LoadStatus::read: return TableError::Kind::read;
    case LoadStatus::end_of_file: return TableError::Kind::end_of_file;
    case LoadStatus::bad_value: return TableError::Kind::bad_value;
    case LoadStatus::not_regular: return TableError::Kind::not_regular;
    case LoadStatus::none: break;
  }
  return TableError::Kind::read;
}

}  // namespace

std::string_view version() { return OCEAN_VERSION; }

TableError::TableError(const std::string& message, Kind kind, std::filesystem::path file, int line,
                       int first_column, int last_column, int os_error)
    : std::runtime_error(message),
      kind_(kind),
      file_(std::move(file)),
      line_(line),
      first_column_(first_column),
      last_column_(last_column),
      os_error_(os_error) {}

std::shared_ptr<const Tables> load_tables(const std::filesystem::path& dir) {
  TablesPtr t = allocate_tables();
  const LoadStatus s = read_look(*t, dir.string());
  if (!s.ok)
    throw TableError(s.message, kind_of(s.kind), s.file, s.line, s.first_column, s.last_column, s.os_error);
  // Ownership passes from t to the shared pointer, which frees the tables through TablesDeleter
  // when the last holder lets go.
  return std::shared_ptr<const Tables>(t.release(), TablesDeleter{});
}

std::array<std::string, 8> table_file_names() {
  std::array<std::string, 8> names;
  for (int iws = 1; iws <= kNws; ++iws) {
    names[static_cast<size_t>(iws - 1)] = table_file_name(false, iws);
    // The second group starts at slot 4: iws = 2 fills names[1] and names[5]. Eight names suit
    // exactly four wind speeds.
    names[static_cast<size_t>(iws + 3)] = table_file_name(true, iws);
  }
  return names;
}

}  // namespace ocean
