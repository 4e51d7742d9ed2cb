// Conversion: a Jet 3 (Access 97) database rewritten in the Jet 4 (Access
// 2000) format, as DAO's CompactDatabase does with dbVersion40.
//
// ConvertToJet4(source, destination) reads the Jet 3 source read-only and
// writes a Jet 4 database at destination: every table of the catalog
// (system tables included) with its columns mapped to their Jet 4 forms,
// every row and long value with its text in UTF-16 (compressed where every
// character fits one byte), every index rebuilt from the rows in Jet 4
// "General" (legacy) keys, property blobs (LvProp) in their Jet 4 form, and
// a Jet 4 page 0 with the source's code page and password. The Access
// objects (forms, reports, macros, modules) keep their rows as they are.
// See jet/write/convert.md for what maps to what and why.
//
// How: the converted tables are first written to a work file beside the
// destination; the compactor then makes the destination from it (which
// verifies the work file, writes the dense copy, reads it back, runs the
// verifier on it with every index key checked against its row, and
// flushes it); finally the destination is compared with the source, row
// by row, through the value mapping of the conversion. The work file is
// always removed; on any failure the destination is removed too.
#pragma once

#include <string>
#include <vector>

#include "jet/write/compact.h"

namespace jet {

// True when the database at `path` is a Jet 3 file (which ConvertToJet4
// takes); raises as Database::Open does.
bool IsJet3Database(Env* env, const std::string& path, const CompactOptions& options);

// Raises jet::Error as CompactDatabase does, and kInvalidArgument when the
// source is not a Jet 3 database or holds something the conversion cannot
// carry over (the message names it; nothing is written then).
CompactResult ConvertToJet4(const std::string& source, const std::string& destination,
                            const CompactOptions& options = {});

// The Access objects of a Jet 3 database that a conversion keeps as
// Access 97 stored them, without converting them (forms, reports, macros,
// modules), each as kind and name: "form \"Customers\"". Empty for a
// Jet 4 database.
std::vector<std::string> AccessObjectsKept(Database& db);

// What Access does with those objects, in one sentence for the result line
// of a conversion that kept some.
extern const char kKeptObjectsNote[];

// The work file ConvertToJet4 writes beside `destination`.
std::string ConversionWorkFile(const std::string& destination);

}  // namespace jet
