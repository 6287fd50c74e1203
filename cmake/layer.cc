// A layer's shared library is made of its modules' objects (cmake/korvo.cmake);
// this file only gives the library a source of its own to build from.
