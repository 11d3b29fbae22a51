/*
 * Describes three record structs to the mysql layer by pairing member pointers with names. Each
 * Describe builds its descriptor on the first call and returns a reference to that same object
 * afterwards. Threads also links to Tmsgs, so reading a thread can bring its text along.
 */
#include "model/corvalle/model.h"

namespace mysql {

using corvalle_model::Members;
using corvalle_model::Threads;
using corvalle_model::Tmsgs;

const ModelDesc& ModelTraits<Members>::Describe() {
  // A function-local static is initialised once even if several threads make the first call
  // together, and it lasts until program exit, so callers may hold on to the reference.
  static const ModelDesc desc("Members", {
                                             Field<&Members::Uid>("Uid", kPrimaryKey),
                                             Field<&Members::Username>("Username"),
                                             Field<&Members::Gender>("Gender"),
                                             Field<&Members::Regdate>("Regdate"),
                                         });
  return desc;
}

const ModelDesc& ModelTraits<Tmsgs>::Describe() {
  static const ModelDesc desc("Tmsgs", {
                                           Field<&Tmsgs::Tid>("Tid", kPrimaryKey),
                                           Field<&Tmsgs::Content>("Content"),
                                       });
  return desc;
}

const ModelDesc& ModelTraits<Threads>::Describe() {
  // Tmsgs is another table's record and not a column, so it goes in the second list. Its two key
  // strings repeat the Tid names given to Field in both descriptors and must change with them.
  static const ModelDesc desc("Threads",
                              {
                                  Field<&Threads::Tid>("Tid", kPrimaryKey),
                                  Field<&Threads::Fid>("Fid"),
                                  Field<&Threads::Authorid>("Authorid"),
                                  Field<&Threads::Subject>("Subject"),
                                  Field<&Threads::Hits>("Hits"),
                                  Field<&Threads::Replies>("Replies"),
                                  Field<&Threads::Postdate>("Postdate"),
                              },
                              {HasOne<&Threads::Tmsgs>("Tmsgs", "Tid", "Tid")});
  return desc;
}

}  // namespace mysql
