// The floor of a fresh `velmora token`: reads FILE (a credentials.json as a save writes it),
// finds the current session and prints its token if it ends more than 900 s from now.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char *after(char *from, const char *key) { // the text after `key`, or NULL
  char *at = from ? strstr(from, key) : NULL;
  return at ? at + strlen(key) : NULL;
}

int main(int argc, char **argv) {
  struct stat st;
  int fd = argc == 2 ? open(argv[1], O_RDONLY) : -1;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  char *text = malloc(st.st_size + 1), key[1024];
  if (!text || read(fd, text, st.st_size) != st.st_size) return 1;
  text[st.st_size] = 0;
  char *origin = after(text, "\"current\": \""), *end = origin ? strchr(origin, '"') : NULL;
  if (!end || snprintf(key, sizeof key, "\"%.*s\": {", (int)(end - origin), origin) >= (int)sizeof key) return 1;
  char *session = after(end, key), *jwt = after(session, "\"jwt\": \""), *expires = after(session, "\"expires_at\": ");
  char *jwt_end = jwt ? strchr(jwt, '"') : NULL;
  if (!jwt_end || !expires || strtoll(expires, NULL, 10) - time(NULL) <= 900) return 1;
  fwrite(jwt, 1, jwt_end - jwt, stdout);
  return putchar('\n') == EOF;
}
