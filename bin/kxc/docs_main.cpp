// kxc_docs: fills the templates of the bash completion and the manual page with what the
// commands of kxc declare, at build time.
//
//   kxc_docs completion|manual TEMPLATE OUTPUT

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "bin/kxc/docs.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kxc_docs completion|manual TEMPLATE OUTPUT\n";
    return 2;
  }
  const std::string_view what = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "kxc_docs: cannot read " << argv[2] << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto made =
      what == "completion" ? kx::kxc::completion_script(text) : kx::kxc::manual_page(text);
  if (!made) {
    std::cerr << "kxc_docs: " << argv[2] << ": " << made.error().message << "\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << *made;
  out.close();
  if (!out) {
    std::cerr << "kxc_docs: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
