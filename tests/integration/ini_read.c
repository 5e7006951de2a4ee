/* Reads an INI file the way the device's simplest programs do (iniparser)
   and prints what they see: "[section]" per section and "section:key<TAB>
   value" per key, in file order. Exits 1 when iniparser refuses the file. */
#include <iniparser.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  dictionary* ini = iniparser_load(argv[1]);
  if (ini == NULL) return 1;
  for (ssize_t i = 0; i < ini->size; ++i) {
    if (ini->key[i] == NULL) continue;
    if (ini->val[i] == NULL) {
      printf("[%s]\n", ini->key[i]);
    } else {
      printf("%s\t%s\n", ini->key[i], ini->val[i]);
    }
  }
  iniparser_freedict(ini);
  return 0;
}
