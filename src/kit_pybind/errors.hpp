// How C++ errors reach Python. pybind11 turns py::type_error and its kin into Python errors by
// decoding what() as strict UTF-8; a message quoting text that holds a lone surrogate (kept in
// surrogatepass form) would then raise UnicodeDecodeError instead. The kit's translator raises
// the intended error, the surrogates written as repr() writes them.
#pragma once

namespace kit {

// Installs the translator once per process; every module that builds classes through the kit
// calls it, and it then serves every module.
void install_error_translator();

}  // namespace kit
