// By-reference arguments from JScript, which passes every argument by value: GetItemClass
// works on its own copy of lngFID and the script's variable keeps its value. Run while
// "Rowvane.AcctStore" points at the stand-in (see byref.vbs).
//
// Arguments: a properties string (the stand-in reaches no database).
var passed = 0, failed = 0;

function Check(name, condition) {
  if (condition) {
    passed++;
  } else {
    failed++;
    WScript.Echo("FAIL: " + name);
  }
}

var props = WScript.Arguments(0);
var obj = new ActiveXObject("Parvolin.DataObject");
var fid = 12, classes = null, error = "";
try {
  classes = obj.GetItemClass(props, fid);
} catch (e) {
  error = e.message;
}
Check("GetItemClass with a variable raises nothing: " + error, error === "");
Check("the stand-in saw the value", classes !== null && classes.Item(0).GetValue("FSeen") === 12);
Check("the variable keeps its value: " + fid, fid === 12);
fid = "12";
classes = obj.GetItemClass(props, fid);
Check("a text is coerced in: " + fid, classes.Item(0).GetValue("FSeen") === 12 && fid === "12");

WScript.Echo(passed + " passed, " + failed + " failed");
