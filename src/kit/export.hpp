// The kit is one shared library that every module links to: what its headers declare is exported
// from it. Built with hidden visibility like the modules, it exports only what a header declares
// inside `namespace kit KIT_EXPORT`; without the mark, a function whose signature holds a
// nanobind type (hidden, like all of nanobind's namespace) would be hidden too.
#pragma once

#define KIT_EXPORT __attribute__((visibility("default")))
