// Composing new pages for a database the engine writes.
//
// These are pure functions over byte buffers: they know the page layouts
// of both formats (see jet/write/compact.md) and nothing of files, tables or
// catalogs. The compactor decides what goes where and hands the contents
// to them; tests check every layout rule on bytes alone.
//
// - DataPageBuilder packs rows into one data page (table rows, long-value
//   rows on "LVAL" pages, usage-map rows), last slot nearest the header.
// - BuildIndexTree turns a sorted list of leaf entries into a dense B-tree
//   (leaves filled with prefix compression, intermediate pages listing the
//   last entry of every child but the last, which is the tail).
// - PageSet, InlineMapRow, ReferenceMap and GlobalMap describe a set of pages as an inline or a
//   reference usage map, with its bitmap pages.
// - SplitTableDefinition lays a table-definition buffer over its pages.
//
// One header per page kind: data_page_builder.h, index_builder.h,
// usage_map_builder.h, table_def_builder.h; this one includes them all.
#pragma once

#include "jet/write/data_page_builder.h"
#include "jet/write/index_builder.h"
#include "jet/write/table_def_builder.h"
#include "jet/write/usage_map_builder.h"
