#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Standard output carries only what was asked for (token line, header object, reports).
void print_out(std::string_view text);

// Messages, progress and warnings. At a terminal every line of `text` is rendered as outside
// text is (terminal_safe()): whatever a message quotes, from the gateway, the command line, the
// environment or a file, cannot act on the terminal; the line feeds that end lines stay. Another
// standard error gets the bytes as they are.
void print_err(std::string_view text);

// What is drawn on the terminal on purpose (the waiting line, the QR code), written as it is.
void print_err_drawn(std::string_view text);

// "velmora: {text}\n", the line of a message from the tool on standard error.
std::string velmora_line(std::string_view text);

// "warning: {text}\n".
std::string warning_line(std::string_view text);

// Whether standard error is a terminal, that is a person reads it: only then are the waiting
// line, the QR code and hints shown. Asked once.
bool stderr_is_terminal();

// Whether standard error is a terminal that can be drawn on: one that moves the cursor and shows
// colours, which a terminal of type "dumb" (an editor's shell buffer) does not. Plain lines for a
// person go to any terminal; the waiting line and the QR code only to one that draws.
bool stderr_draws();

// The width of the terminal on standard error in columns, asked anew each time (it may be
// resized); 0 when it is not a terminal or does not say.
unsigned terminal_columns();

}  // namespace velmora
