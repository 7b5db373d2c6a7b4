// A unique, unlinked temporary file of fixed size, mapped shared into memory:
// one tensor's bytes, reachable both through a descriptor (for the inference
// service) and directly (for the application).
#pragma once

#include <string>

class MemoryMappedFile {
 public:
  // filename is a template ending in "XXXXXX". Throws a message text
  // (const char*) when the file cannot be created, sized or mapped.
  MemoryMappedFile(std::string filename, int filesize);
  ~MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  void* getBuffer() const { return m_buffer; }
  int getFileDescriptor() const { return m_fileDescriptor; }
  bool rewind();

  std::string m_filename;
  int m_filesize;
  int m_fileDescriptor;
  void* m_buffer;
};
