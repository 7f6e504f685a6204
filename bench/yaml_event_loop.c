/* The baseline for the configuration load: reads a file with one read() into one
 * buffer and runs libyaml's event parser over it to the end of the stream, doing
 * nothing with the events. It is C and links libyaml and libc only, so that its
 * start-up is a bare process's. Prints the number of events. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  size_t size = (size_t)st.st_size, got = 0;
  unsigned char* text = malloc(size + 1);
  if (text == NULL) return 1;
  while (got < size) {
    ssize_t n = read(fd, text + got, size - got);
    if (n <= 0) {
      perror(argv[1]);
      return 1;
    }
    got += (size_t)n;
  }
  close(fd);

  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, text, size);
  long events = 0;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      fprintf(stderr, "parse error: %s\n", parser.problem ? parser.problem : "?");
      return 1;
    }
    int end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&parser);
  free(text);
  printf("%ld events\n", events);
  return 0;
}
