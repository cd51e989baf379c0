#include "common/locate/names.h"

namespace corvane::locate {

// Province codes of the location databases; code 0 is spelt "unknow".
const NameTable& ProvinceMap() {
  static const NameTable table{
      {0, "unknow"},  {1, "北京市"},  {2, "上海市"},    {3, "天津市"},  {4, "重庆市"},
      {5, "云南省"},  {6, "台湾"},    {7, "吉林省"},    {8, "四川省"},  {9, "安徽省"},
      {10, "山东省"}, {11, "山西省"}, {12, "广东省"},   {13, "江苏省"}, {14, "江西省"},
      {15, "河北省"}, {16, "河南省"}, {17, "浙江省"},   {18, "海南省"}, {19, "湖北省"},
      {20, "湖南省"}, {21, "甘肃省"}, {22, "福建省"},   {23, "贵州省"}, {24, "辽宁省"},
      {25, "陕西省"}, {26, "青海省"}, {27, "黑龙江省"}, {28, "西藏"},   {29, "广西"},
      {30, "新疆"},   {31, "宁夏"},   {32, "内蒙古"},   {33, "香港"},   {34, "澳门"},
  };
  return table;
}

// Built before main, so readers on any thread find it complete.
namespace {
[[maybe_unused]] const NameTable& kProvinceMapAtStart = ProvinceMap();
}  // namespace

}  // namespace corvane::locate
