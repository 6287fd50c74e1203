// The shared libraries of cmake/korvo.cmake are made of their modules' objects;
// this file only gives each library a source of its own to build from.
