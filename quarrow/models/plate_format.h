#pragma once

#include <string>

#include <quarrow/export.h>

namespace quarrow {

// Whether text (UTF-8) is a well-formed mainland Chinese plate number, with color (a plate
// colour name: "blue", "green", "yellow", "white") where the format depends on it; an
// empty color skips the colour rules. Texts are the reader's: no separator dot, no spaces.
//
// Building blocks:
//   region  one of the 31 provincial-level abbreviations
//           京 津 沪 渝 冀 豫 云 辽 黑 湘 皖 鲁 新 苏 浙 赣 鄂 桂 甘 晋 蒙 陕 吉 闽 贵 粤 青 藏 川
//           宁 琼
//   office  the issuing office letter: A to Z without I (O is the police series)
//   serial  a digit or a letter A to Z without I and O (which read as 1 and 0)
//
// Accepted formats (n x serial means n serial characters). Where letters may stand in a
// serial differs by issuing series and region, so only their number is limited: at most
// two in an ordinary serial, at most one in the others.
//   region office 5 x serial                 ordinary plates: blue (small vehicles) or
//                                            yellow (large vehicles, motorcycles, the
//                                            two-row rear plates)
//   region office 6 x serial                 new-energy plates, green only: the first
//                                            serial character is D A B C E (electric) or
//                                            F G H J K (other new energy) on small vehicles,
//                                            or the last is D or F on large ones; the other
//                                            five hold at most one letter
//   region office 4 x serial 学              driving-school cars, yellow
//   region office 4 x serial 挂              trailers, yellow
//   region office 4 x serial 警              police, white
//   region office 4 x serial 防              the fourth mark of the character table, white
//   region office 4 x serial 领              consulates (black plates)
//   粤 Z 4 x serial 港 | 澳                  Hong Kong and Macao cross-border (black plates)
//   使 6 x digit                             embassies (black plates)
//   WJ region 5 x serial                     armed police, white
//   WJ 5 x serial                            armed police headquarters, white
// Black plates are not in the plate model's colours, so their formats take any colour.
// Military, civil-aviation, temporary, emergency and other special plates are not accepted.
QUARROW_EXPORT bool isValidPlate(const std::string& text, const std::string& color = "");

}  // namespace quarrow
