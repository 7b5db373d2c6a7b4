// Tensor files: created from a name template, sized, unlinked and mapped.
#include "mmfile.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The destructor does not run for an object whose constructor throws, so the later failure paths
// close the descriptor themselves.
MemoryMappedFile::MemoryMappedFile(std::string filename, int filesize)
    : m_filename(std::move(filename)),
      m_filesize(filesize),
      m_fileDescriptor(-1),
      m_buffer(nullptr) {
  // mkstemp rewrites the template's trailing XXXXXX in place.
  m_fileDescriptor = mkstemp(&m_filename[0]);
  if (m_fileDescriptor < 0) {
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to create temporary file %s : %s",
           m_filename.c_str(), strerror(errno));
    throw "Failed to create temporary file";
  }
  // A file from mkstemp is empty. Growing it first gives the mapping zero-filled bytes to stand
  // on; touching mapped pages past the file's end would raise SIGBUS.
  if (ftruncate(m_fileDescriptor, m_filesize) < 0) {
    syslog(LOG_ERR,
           "MemoryMappedFile::MemoryMappedFile failed to adjust temporary file %s to size %d: %s",
           m_filename.c_str(), m_filesize, strerror(errno));
    close(m_fileDescriptor);
    throw "Failed to adjust file size";
  }
  // Without a name the file ends with its last descriptor.
  if (unlink(m_filename.c_str()) < 0) {
    // Only logged, since descriptor and mapping work with or without the name.
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to unlink temporary file %s : %s",
           m_filename.c_str(), strerror(errno));
  }
  // MAP_SHARED lets writes through the buffer reach readers of the descriptor, and the reverse; a
  // private mapping would keep them apart.
  m_buffer = mmap(nullptr, static_cast<size_t>(m_filesize), PROT_READ | PROT_WRITE, MAP_SHARED,
                  m_fileDescriptor, 0);
  // mmap reports failure as MAP_FAILED, which is not null.
  if (m_buffer == MAP_FAILED) {
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to create map file %s : %s",
           m_filename.c_str(), strerror(errno));
    close(m_fileDescriptor);
    throw "Failed to create map file";
  }
}

MemoryMappedFile::~MemoryMappedFile() {
  if (munmap(m_buffer, static_cast<size_t>(m_filesize)) < 0) {
    syslog(LOG_ERR, "MemoryMappedFile::~MemoryMappedFile failed to unmap mapped file %s: %s",
           m_filename.c_str(), strerror(errno));
  }
  close(m_fileDescriptor);
}

bool MemoryMappedFile::rewind() {
  // Moves only the descriptor's offset, for the next read or write through it; the mapped buffer
  // has no position.
  if (lseek(m_fileDescriptor, 0, SEEK_SET) < 0) {
    syslog(LOG_ERR, "MemoryMappedFile::~Rewind failed to rewind mapped file %s: %s",
           m_filename.c_str(), strerror(errno));
    return false;
  }
  return true;
}
