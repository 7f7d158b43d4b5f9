' By-reference arguments from a script. VBScript passes a variable as a variant by reference;
' what the accounts component writes into GetItemClass's lngFID reaches that variable, and a
' variable in parentheses goes by value and keeps its value. Run while "Rowvane.AcctStore"
' points at the stand-in (ParvolinTest.AccountsStandIn), which writes 4242 into the identifier
' it is given and answers one row whose FSeen is the value it saw.
'
' Arguments: a properties string (the stand-in reaches no database).
Option Explicit
Dim passed, failed
passed = 0
failed = 0

Sub Check(name, condition)
  If condition Then
    passed = passed + 1
  Else
    failed = failed + 1
    WScript.Echo "FAIL: " & name
  End If
End Sub

Sub CheckNoError(name)
  Check name & " raises nothing (got &H" & Hex(Err.Number) & " " & Err.Description & ")", _
        Err.Number = 0
  Err.Clear
End Sub

Dim props, obj, classes, fid, standIn
props = WScript.Arguments(0)
On Error Resume Next
Set obj = CreateObject("Parvolin.DataObject")
CheckNoError "CreateObject(""Parvolin.DataObject"")"

fid = 12
Set classes = obj.GetItemClass(props, fid)
CheckNoError "GetItemClass with a variable"
Check "the stand-in saw the variable's value", classes(0).GetValue("FSeen") = 12
Check "the stand-in's write reached the variable: " & fid, fid = 4242
Check "the variable now holds a Long: " & TypeName(fid), TypeName(fid) = "Long"

fid = "12"
Set classes = obj.GetItemClass(props, fid)
Check "a variable holding text is coerced in and written back: " & fid, _
      classes(0).GetValue("FSeen") = 12 And fid = 4242 And TypeName(fid) = "Long"

fid = 12
Set classes = obj.GetItemClass(props, (fid))
CheckNoError "GetItemClass with a value in parentheses"
Check "in parentheses the variable goes by value and keeps its value: " & fid, fid = 12

fid = "twelve"
Set classes = obj.GetItemClass(props, fid)
Check "a variable that is no number raises a type mismatch (got " & Err.Number & ")", _
      Err.Number = 13
Err.Clear
Check "and keeps its value: " & fid, fid = "twelve"

' The stand-in called directly from the script, as a check on the check.
Set standIn = CreateObject("Rowvane.AcctStore")
fid = 12
Set classes = standIn.GetItemClass(props, fid)
CheckNoError "the stand-in called directly"
Check "called directly, the stand-in's write reaches the variable: " & fid, fid = 4242

WScript.Echo passed & " passed, " & failed & " failed"
